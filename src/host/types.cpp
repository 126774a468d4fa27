#include "host/types.hpp"

#include <atomic>
#include <set>

namespace host {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return std::string_view(v);
    return std::nullopt;
}

nlohmann::json parse_payload(std::string_view text, std::vector<RepeatedMember>& repeated) {
    using json = nlohmann::json;
    using ev = json::parse_event_t;
    bool top_object = false;
    bool in_argument = false;   // inside an object that is the value of a top-level key
    std::string key;
    std::set<std::string, std::less<>> seen, repeats;
    auto watch = [&](int depth, ev event, json& parsed) {
        switch (event) {
            case ev::object_start:
                if (depth == 0) top_object = true;
                else if (depth == 1 && top_object) {
                    in_argument = true;
                    seen.clear();
                    repeats.clear();
                }
                break;
            case ev::object_end:
                if (depth == 1) in_argument = false;
                break;
            case ev::key:
                if (depth == 1) {
                    key = parsed.get<std::string>();
                } else if (depth == 2 && in_argument) {
                    auto [it, fresh] = seen.insert(parsed.get<std::string>());
                    if (!fresh && repeats.insert(*it).second) repeated.push_back({key, *it});
                }
                break;
            default: break;
        }
        return true;
    };
    return json::parse(text, watch, false);
}

struct Responder::Shared {
    Fn fn;
    std::atomic<bool> done{false};
    ~Shared() {
        if (!done.exchange(true) && fn) fn(false, nlohmann::json("command dropped"));
    }
};

Responder::Responder(Fn fn) : shared_(std::make_shared<Shared>()) { shared_->fn = std::move(fn); }

void Responder::resolve(nlohmann::json value) const {
    if (shared_ && !shared_->done.exchange(true) && shared_->fn) shared_->fn(true, std::move(value));
}

void Responder::reject(nlohmann::json reason) const {
    if (shared_ && !shared_->done.exchange(true) && shared_->fn) shared_->fn(false, std::move(reason));
}

bool Responder::answered() const { return shared_ && shared_->done.load(); }

}  // namespace host

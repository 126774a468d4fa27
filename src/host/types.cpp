#include "host/types.hpp"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"

namespace host {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return std::string_view(v);
    return std::nullopt;
}

std::string toolkit_text(std::string_view text) { return std::string(common::utf8_cut(text, kMaxToolkitText)); }

std::expected<nlohmann::json, std::string> parse_payload(std::string_view text, std::vector<RepeatedMember>& repeated) {
    using json = nlohmann::json;
    using ev = json::parse_event_t;
    bool top_object = false;
    bool in_argument = false;   // inside an object that is the value of a top-level key
    std::string key;
    bool too_deep = false;
    std::set<std::string, std::less<>> seen, repeats;
    // The reader itself does not recurse; a container past the limit is dropped unread (false) and the
    // whole payload refused afterwards.
    auto watch = [&](int depth, ev event, json& parsed) {
        if ((event == ev::object_start || event == ev::array_start) && static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            too_deep = true;
            return false;
        }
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
    json parsed = json::parse(text, watch, false);
    if (too_deep) return std::unexpected(fmt::format("invalid JSON payload: nested deeper than {} levels", kMaxJsonDepth));
    if (parsed.is_discarded()) return std::unexpected(std::string("invalid JSON payload"));
    return parsed;
}

struct Responder::Shared {
    Fn fn;
    TextFn text_fn;
    std::atomic<bool> done{false};
    ~Shared() {
        if (!done.exchange(true) && fn) fn(false, nlohmann::json("command dropped"));
    }
};

Responder::Responder(Fn fn, TextFn text_fn) : shared_(std::make_shared<Shared>()) {
    shared_->fn = std::move(fn);
    shared_->text_fn = std::move(text_fn);
}

void Responder::resolve_text(std::string json_text) const {
    if (!shared_ || shared_->done.exchange(true)) return;
    if (shared_->text_fn) shared_->text_fn(std::move(json_text));
    else if (shared_->fn) shared_->fn(true, nlohmann::json::parse(json_text, nullptr, false));
}

void Responder::resolve(nlohmann::json value) const {
    if (shared_ && !shared_->done.exchange(true) && shared_->fn) shared_->fn(true, std::move(value));
}

void Responder::reject(nlohmann::json reason) const {
    if (shared_ && !shared_->done.exchange(true) && shared_->fn) shared_->fn(false, std::move(reason));
}

bool Responder::answered() const { return shared_ && shared_->done.load(); }

}  // namespace host

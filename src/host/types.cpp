#include "host/types.hpp"

#include <atomic>

namespace host {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return std::string_view(v);
    return std::nullopt;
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

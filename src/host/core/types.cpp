/*
 * Parses command payloads and carries a command's answer back at most once. parse_payload runs
 * PayloadSax over the text: the base class builds the value tree, while the overrides watch depth
 * and keys to report repeated members. Copies of a Responder share one Shared, and whichever call
 * first sets its done flag delivers the answer; later calls do nothing.
 */
#include "host/core/types.hpp"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/json_tree.hpp"
#include "host/core/host_limits.hpp"

namespace host {

// The first match wins, and the view points into headers, so it must not outlive them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return std::string_view(v);
    return std::nullopt;
}

std::string toolkit_text(std::string_view text) { return std::string(common::utf8_cut(text, kHostLimits.toolkit_text)); }

namespace {

using json = nlohmann::json;

// The payload's document; members that an argument object names twice are noted (the last one is kept).
class PayloadSax : public common::JsonTreeSax {
public:
    PayloadSax(std::size_t value_limit, std::vector<RepeatedMember>& repeated)
        : common::JsonTreeSax(value_limit), repeated_(repeated) {}

    // Depth is read before the base call, so 1 means only the payload's own container is open. A
    // top-level array passes that test too, hence the check for an object: [{"x":1,"x":2}] reports
    // nothing.
    bool start_object(std::size_t n) override {
        // An object that is the value of a top-level key: an argument whose members are watched for repeats.
        if (depth() == 1 && innermost().is_object()) {
            in_argument_ = true;
            seen_.clear();
            repeats_.clear();
        }
        return common::JsonTreeSax::start_object(n);
    }
    bool end_object() override {
        if (depth() == 2) in_argument_ = false;
        return common::JsonTreeSax::end_object();
    }
    bool key(string_t& k) override {
        if (!count()) return false;
        if (depth() == 1) {
            argument_ = k;
        } else if (depth() == 2 && in_argument_) {
            auto [it, fresh] = seen_.insert(k);
            // The second set keeps a member from being reported again: {"a":{"x":1,"x":2,"x":3}}
            // adds {a, x} at the second x, and the third finds it in repeats_.
            if (!fresh && repeats_.insert(*it).second) repeated_.push_back({argument_, *it});
        }
        return common::JsonTreeSax::key(k);
    }

private:
    std::vector<RepeatedMember>& repeated_;
    bool in_argument_ = false;
    std::string argument_;
    std::set<std::string, std::less<>> seen_, repeats_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_payload(std::string_view text, std::vector<RepeatedMember>& repeated) {
    const std::size_t limit = common::max_json_values(text.size());
    PayloadSax sax(limit, repeated);
    bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    // The limit flags are tested before ok, because a parse stopped by its handler also returns
    // false and would get the general message.
    if (sax.too_deep)
        return std::unexpected(fmt::format("invalid JSON payload: nested deeper than {} levels", common::kMaxJsonDepth));
    if (sax.too_many) return std::unexpected(fmt::format("invalid JSON payload: too many values (more than {})", limit));
    if (!ok) return std::unexpected(std::string("invalid JSON payload"));
    return std::move(sax.root);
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

// With text_fn the text goes on unparsed, which keeps its key order; the fallback through json
// sorts the keys.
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

// True as soon as a call has taken the flag, which may be before its callback has returned.
bool Responder::answered() const { return shared_ && shared_->done.load(); }

}  // namespace host

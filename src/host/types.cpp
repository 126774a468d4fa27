/*
 * Parses JSON payloads under limits on size and nesting, and makes sure a command gets one answer
 * at most. parse_payload feeds the text to PayloadSax, which builds the tree event by event and
 * stops the parser by returning false; flags it leaves behind then pick the error message. Copies
 * of a Responder share one Shared state, whose atomic flag lets the first answer through and drops
 * later ones. If the last copy goes away unanswered, the state's destructor rejects the command
 * itself.
 */
#include "host/types.hpp"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"

namespace host {

// The comparison is exact, so header names must already be stored in lower case. The first match
// wins, and the view returned points into `headers`, so it must not outlive them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return std::string_view(v);
    return std::nullopt;
}

std::string toolkit_text(std::string_view text) { return std::string(common::utf8_cut(text, kMaxToolkitText)); }

namespace {

using json = nlohmann::json;

// Builds the document as nlohmann's own reader does, while it counts values, limits the nesting and notes
// members an argument object names twice. (The reader's callback form rescans a container at the end of
// every object in it, which takes quadratic time on an array of many objects.)
class PayloadSax : public nlohmann::json_sax<json> {
public:
    PayloadSax(std::size_t value_limit, std::vector<RepeatedMember>& repeated)
        : values_left_(value_limit), repeated_(repeated) {}

    json root;
    bool too_deep = false;
    bool too_many = false;

    bool null() override { return put(json(nullptr)) != nullptr; }
    bool boolean(bool v) override { return put(json(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)) != nullptr; }
    bool string(string_t& v) override { return put(json(std::move(v))) != nullptr; }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))) != nullptr; }

    // The size is tested before open() pushes the new object, so 1 means that only the root is
    // open. In {"a":{"x":1}} the inner object is watched; one inside an array argument is not.
    bool start_object(std::size_t) override {
        // An object that is the value of a top-level key: an argument whose members are watched for repeats.
        if (stack_.size() == 1 && stack_[0]->is_object()) {
            in_argument_ = true;
            seen_.clear();
            repeats_.clear();
        }
        return open(json::object());
    }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override {
        // Size 2 means the argument object itself is closing; objects nested deeper leave the flag
        // alone.
        if (stack_.size() == 2) in_argument_ = false;
        stack_.pop_back();
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    bool key(string_t& k) override {
        // Keys use up the limit as well: {"a":1} costs three, for the object, the key and the
        // number.
        if (!count()) return false;
        if (stack_.size() == 1) {
            argument_ = k;
        } else if (stack_.size() == 2 && in_argument_) {
            auto [it, fresh] = seen_.insert(k);
            // The second set keeps a member from being reported again: {"a":{"x":1,"x":2,"x":3}}
            // adds one entry, a with x.
            if (!fresh && repeats_.insert(*it).second) repeated_.push_back({argument_, *it});
        }
        member_ = &(*stack_.back())[k];  // a repeated member: the last one wins
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Containers still open, outermost first, as pointers into root. They stay valid because an
    // array only grows while it is on top, when none of its elements is open.
    std::vector<json*> stack_;
    // Where the value after the latest key goes. Nested keys may overwrite it, since the outer
    // object sets it again at its own next key.
    json* member_ = nullptr;
    std::size_t values_left_;
    std::vector<RepeatedMember>& repeated_;
    bool in_argument_ = false;
    std::string argument_;
    std::set<std::string, std::less<>> seen_, repeats_;

    bool count() {
        if (values_left_ == 0) {
            too_many = true;
            return false;
        }
        --values_left_;
        return true;
    }
    // Stores a value in the innermost open container and returns its final place, or null once the
    // limit is spent. open() needs that address to fill the container in place.
    json* put(json&& v) {
        if (!count()) return nullptr;
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool open(json&& container) {
        // Checked before put(), so a container nested too deep is neither counted nor stored, and
        // too_deep and too_many are never both set.
        if (stack_.size() >= kMaxJsonDepth) {
            too_deep = true;
            return false;
        }
        json* at = put(std::move(container));
        if (!at) return false;
        stack_.push_back(at);
        return true;
    }
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_payload(std::string_view text, std::vector<RepeatedMember>& repeated) {
    const std::size_t limit = max_json_values(text.size());
    PayloadSax sax(limit, repeated);
    // The `true` demands that nothing but whitespace follows the value; the `false` makes comments
    // a syntax error.
    bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    // Both flags are read before `ok`, which is false for these stops too and would hide the
    // precise reason. `repeated` may already hold entries when an error is returned.
    if (sax.too_deep) return std::unexpected(fmt::format("invalid JSON payload: nested deeper than {} levels", kMaxJsonDepth));
    if (sax.too_many) return std::unexpected(fmt::format("invalid JSON payload: too many values (more than {})", limit));
    if (!ok) return std::unexpected(std::string("invalid JSON payload"));
    return std::move(sax.root);
}

struct Responder::Shared {
    Fn fn;
    TextFn text_fn;
    std::atomic<bool> done{false};
    ~Shared() {
        // Runs when the last Responder sharing this state is gone, on whatever thread released it,
        // so a caller still hears back about a forgotten command.
        if (!done.exchange(true) && fn) fn(false, nlohmann::json("command dropped"));
    }
};

Responder::Responder(Fn fn, TextFn text_fn) : shared_(std::make_shared<Shared>()) {
    shared_->fn = std::move(fn);
    shared_->text_fn = std::move(text_fn);
}

void Responder::resolve_text(std::string json_text) const {
    // exchange() claims the answer in one atomic step: of two threads answering at once, just one
    // sees false and goes on.
    if (!shared_ || shared_->done.exchange(true)) return;
    if (shared_->text_fn) shared_->text_fn(std::move(json_text));
    else if (shared_->fn) shared_->fn(true, nlohmann::json::parse(json_text, nullptr, false));
}

void Responder::resolve(nlohmann::json value) const {
    // The flag is set before `fn` is tested, so the command counts as answered even without a
    // callback.
    if (shared_ && !shared_->done.exchange(true) && shared_->fn) shared_->fn(true, std::move(value));
}

void Responder::reject(nlohmann::json reason) const {
    if (shared_ && !shared_->done.exchange(true) && shared_->fn) shared_->fn(false, std::move(reason));
}

bool Responder::answered() const { return shared_ && shared_->done.load(); }

}  // namespace host

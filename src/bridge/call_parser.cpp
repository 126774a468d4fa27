/*
 * Turns the JSON text of one blocking call into an operation name and an argument list, or an
 * error text. parse_call lets nlohmann's event reader drive CallSax, which grows one document
 * under root and stops at the first fault; the two fields are then moved out of that document. A
 * call may be an object with op and args, or an array holding the same two by position.
 */
#include "bridge/call_parser.hpp"

#include <vector>

#include <fmt/format.h>

namespace bridge {
namespace {

using json = nlohmann::json;

// Counts containers open at once: 128 nested arrays or objects pass, the 129th is refused.
constexpr size_t kMaxDepth = 128;

const char* kind_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "floating point";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Builds the document like nlohmann's own DOM reader, but refuses a member given twice in the top-level
// object and limits the nesting depth.
class CallSax : public nlohmann::json_sax<json> {
public:
    json root;
    // Set before a handler returns false, which ends the reading; parse_call looks at it only
    // then.
    std::string fault;

    bool null() override { return put(json(nullptr)) != nullptr; }
    bool boolean(bool v) override { return put(json(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)) != nullptr; }
    bool string(string_t& v) override { return put(json(std::move(v))) != nullptr; }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { stack_.pop_back(); return true; }
    bool end_array() override { stack_.pop_back(); return true; }

    // A stack of one means the key belongs to the outermost object, so {"op":"a","op":"b"} is
    // refused, while {"op":"a","args":[{"x":1,"x":2}]} passes with x as 2.
    bool key(string_t& k) override {
        if (stack_.size() == 1 && stack_.back()->contains(k)) {
            fault = fmt::format("duplicate field `{}`", k);
            return false;
        }
        // The address stays good because object members live in map nodes, and the value event
        // that follows fills the slot before another key can replace member_.
        member_ = &(*stack_.back())[k];  // a repeated member elsewhere: the last one wins
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        if (what.starts_with("[json.exception.")) {
            auto close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        fault = std::string(what);
        // The reader quotes the token it stopped in: that is body content, which never goes to a log line.
        if (auto p = fault.find("; last read: "); p != std::string::npos) {
            // Searched from the end, since the quoted token may itself contain this phrase. A text
            // ending in "; last read: 'x'; expected ']'" keeps only "; expected ']'".
            auto q = fault.rfind("; expected ");
            fault = fault.substr(0, p) + (q != std::string::npos && q > p ? fault.substr(q) : "");
        }
        return false;
    }

private:
    // Containers still open, outermost first, as pointers into root. An array's elements may move
    // when it grows, but a parent gets no new element until its open child is closed and popped,
    // so no pointer here goes stale.
    std::vector<json*> stack_;
    json* member_ = nullptr;

    json* put(json&& v) {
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
        if (stack_.size() >= kMaxDepth) {
            fault = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }
};

}  // namespace

std::expected<Call, std::string> parse_call(std::string_view body) {
    // nlohmann's reader would skip a leading byte order mark, so it has to be refused beforehand.
    if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    CallSax sax;
    // The two flags make text after the document an error and refuse comments.
    if (!json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true, false))
        return std::unexpected(sax.fault.empty() ? std::string("invalid JSON") : sax.fault);

    Call call;
    json* op = nullptr;
    json* args = nullptr;
    if (sax.root.is_object()) {
        auto it = sax.root.find("op");
        if (it == sax.root.end()) return std::unexpected(std::string("missing field `op`"));
        op = &*it;
        if (auto a = sax.root.find("args"); a != sax.root.end()) args = &*a;
    } else if (sax.root.is_array()) {
        if (sax.root.empty())
            return std::unexpected(std::string("invalid length 0, expected struct Call with 2 elements"));
        if (sax.root.size() > 2)
            return std::unexpected(fmt::format("invalid length {}, expected struct Call with 2 elements",
                                               sax.root.size()));
        op = &sax.root[0];
        // With one element, as in ["jsLog"], args stays null and call.args keeps its default.
        if (sax.root.size() == 2) args = &sax.root[1];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct Call", kind_name(sax.root)));
    }
    if (!op->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string (field `op`)", kind_name(*op)));
    call.op = std::move(op->get_ref<std::string&>());
    if (args) {
        if (!args->is_array())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a sequence (field `args`)", kind_name(*args)));
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace bridge

// Builds a JSON document from the reader's events as nlohmann's own reader does, while it counts values
// against a limit and bounds the nesting: every JSON a page sends is read through it, so a body's memory
// stays a small multiple of its size and nothing recurses deeper than kMaxJsonDepth. (The reader's
// callback form rescans a container at the end of every object in it: quadratic on many objects.)
// Readers with rules of their own (repeated members) derive from it and call its key/start/end.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

// The deepest nesting of arrays and objects accepted in any JSON text a page sends (commands and blocking
// calls alike). Deeper texts are refused while they are read, so nothing that walks a value recursively
// (the writer, comparisons) ever meets one.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Every value read costs far more memory than its text (a short string some 80 bytes, an object member
// more), so their number is bounded by the text: a few thousand always, beyond that one per 16 bytes. What a
// page's JSON takes in memory thus stays within a small multiple of the text.
inline constexpr std::size_t kMinJsonValues = 4096;
inline constexpr std::size_t kJsonBytesPerValue = 16;
constexpr std::size_t max_json_values(std::size_t text_size) { return kMinJsonValues + text_size / kJsonBytesPerValue; }

template <class Json>
class BasicJsonTreeSax : public nlohmann::json_sax<Json> {
public:
    using json = Json;
    using typename nlohmann::json_sax<Json>::number_integer_t;
    using typename nlohmann::json_sax<Json>::number_unsigned_t;
    using typename nlohmann::json_sax<Json>::number_float_t;
    using typename nlohmann::json_sax<Json>::string_t;
    using typename nlohmann::json_sax<Json>::binary_t;
    explicit BasicJsonTreeSax(std::size_t value_limit) : values_left_(value_limit), value_limit_(value_limit) {}

    json root;
    bool too_deep = false;   // nesting went past kMaxJsonDepth
    bool too_many = false;   // more values than the limit
    std::size_t value_limit() const { return value_limit_; }

    bool null() override { return put(json(nullptr)) != nullptr; }
    bool boolean(bool v) override { return put(json(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)) != nullptr; }
    bool string(string_t& v) override { return put(json(std::move(v))) != nullptr; }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // A member given twice: the last one wins.
    bool key(string_t& k) override {
        member_ = &(*stack_.back())[k];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

protected:
    // Open containers; 1 inside the top-level one.
    std::size_t depth() const { return stack_.size(); }
    const json& innermost() const { return *stack_.back(); }
    // Takes one value from the limit; false (and too_many) when none is left.
    bool count() {
        if (values_left_ == 0) {
            too_many = true;
            return false;
        }
        --values_left_;
        return true;
    }

private:
    std::vector<json*> stack_;
    json* member_ = nullptr;
    std::size_t values_left_;
    std::size_t value_limit_;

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
        if (stack_.size() >= kMaxJsonDepth) {
            too_deep = true;
            return false;
        }
        json* at = put(std::move(container));
        if (!at) return false;
        stack_.push_back(at);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

using JsonTreeSax = BasicJsonTreeSax<nlohmann::json>;

// Parses `text` through the tree reader: nothing when it is not JSON, nests deeper than kMaxJsonDepth or
// holds more values than max_json_values allows for its size.
template <class Json>
std::optional<Json> parse_bounded_json(std::string_view text) {
    BasicJsonTreeSax<Json> sax(max_json_values(text.size()));
    if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false))
        return std::nullopt;
    return std::move(sax.root);
}

}  // namespace common

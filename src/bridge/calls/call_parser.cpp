/*
 * Turns the body of a blocking call into an operation name and an argument array, or an error
 * text. A quick reader tries the usual shapes first and gives up at the first thing it does not
 * handle. The body then goes from its start to the full JSON reader, which alone describes syntax
 * and type faults. Both count values against the same limit, derived from the body's size, so a
 * small body cannot grow into a very large tree.
 */
#include "bridge/calls/call_parser.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/json_tree.hpp"
#include "host/core/types.hpp"

namespace bridge {
namespace {

using json = nlohmann::json;


// A call's memory stays within a small multiple of its body: the number of values is bounded by it.
size_t max_values(size_t body_size) { return common::max_json_values(body_size); }

std::string too_many_values(size_t limit) { return fmt::format("too many values (more than {})", limit); }

// Signed and unsigned integers share one name, since the JSON library tells them apart only by how
// it stored the number.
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

// The call's document; a member given twice in the top-level object is refused.
class CallSax : public common::JsonTreeSax {
public:
    explicit CallSax(size_t value_limit) : common::JsonTreeSax(value_limit) {}

    // Stays empty until a handler notes a reason; stop_reason() then puts a general text in its
    // place.
    std::string fault;

    // Only the call's own members are checked, so {"op":"a","op":"b"} stops with "duplicate field
    // `op`", while a repeated key deeper inside an argument goes on to the base class. Returning
    // false makes the parser stop.
    bool key(string_t& k) override {
        if (depth() == 1 && innermost().contains(k)) {
            fault = fmt::format("duplicate field `{}`", k);
            return false;
        }
        return common::JsonTreeSax::key(k);
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        // Drops the library's "[json.exception...] " tag and keeps the description after it.
        if (what.starts_with("[json.exception.")) {
            auto close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        fault = std::string(what);
        // The reader quotes the token it stopped in: that is body content, which never goes to a log line.
        if (auto p = fault.find("; last read: "); p != std::string::npos) {
            // Cuts from the first "; last read: " to the last "; expected ", so a quoted token
            // that itself contains either phrase is still removed whole. For example, "invalid
            // literal; last read: 'abc'; expected '['" becomes "invalid literal; expected '['".
            auto q = fault.rfind("; expected ");
            fault = fault.substr(0, p) + (q != std::string::npos && q > p ? fault.substr(q) : "");
        }
        return false;
    }

    // Why the reader stopped: a limit, or the fault it noted.
    std::string stop_reason() const {
        // The limits are asked first, because a stop caused by one of them need not leave any text
        // in `fault`.
        if (too_many) return too_many_values(value_limit());
        if (too_deep) return "recursion limit exceeded";
        return fault.empty() ? std::string("invalid JSON") : fault;
    }
};

// Reads the common shapes of a call quickly: ["op",["text",...]] or {"op":"...","args":["text",...]} with
// string arguments only. Anything else, and anything doubtful (a repeated or unknown member, a number, a
// control character, a lone surrogate, bytes that are not UTF-8), is left to the full reader, which then
// gives the same result or the fault. The full reader is slow on long strings; this one is not.
class FastReader {
public:
    // The root, the name and the argument array use up three values. A body of 160 bytes allows
    // 4096 + 10 = 4106 values, which leaves 4103 arguments. The base of 4096 keeps the subtraction
    // from wrapping round for a tiny body.
    explicit FastReader(std::string_view s)
        : p_(s.data()), end_(s.data() + s.size()), values_left_(max_values(s.size()) - 3) {}  // root, op, args

    // Tells parse_call that call() gave up because of the value limit, and not because of a shape
    // it leaves to the full reader.
    bool over_limit() const { return over_limit_; }

    // An empty result means "not handled here", not "invalid". The position is not rewound on
    // failure, so a reader serves for one attempt only.
    std::optional<Call> call() {
        Call c;
        ws();
        if (lit('[')) {
            ws();
            if (!string(c.op)) return std::nullopt;
            ws();
            // The second element is optional: ["op"] leaves the arguments as the empty array that
            // Call starts with.
            if (lit(',')) {
                ws();
                if (!args(c.args)) return std::nullopt;
                ws();
            }
            if (!lit(']')) return std::nullopt;
        } else if (lit('{')) {
            bool have_op = false, have_args = false;
            do {
                ws();
                std::string key;
                if (!string(key)) return std::nullopt;
                ws();
                if (!lit(':')) return std::nullopt;
                ws();
                // A second "op" fails this test and ends in the last branch, so the full reader
                // gets to report the duplicate.
                if (key == "op" && !have_op) {
                    if (!string(c.op)) return std::nullopt;
                    have_op = true;
                } else if (key == "args" && !have_args) {
                    if (!args(c.args)) return std::nullopt;
                    have_args = true;
                } else {
                    return std::nullopt;
                }
                ws();
            } while (lit(','));
            // The name is required but "args" is not. An empty object has already failed above,
            // where a key was expected.
            if (!lit('}') || !have_op) return std::nullopt;
        } else {
            return std::nullopt;
        }
        ws();
        // Only white space may follow the value; the full reader words the error for anything
        // else.
        if (p_ != end_) return std::nullopt;
        return c;
    }

private:
    // Both pointers refer to the caller's body, which must outlive the reader.
    const char* p_;
    const char* end_;
    size_t values_left_;
    bool over_limit_ = false;

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    // Moves on only when the character matches, so a caller can try one alternative after another
    // at the same position.
    bool lit(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // Appends to an array that must already be one; "[]" therefore returns without touching it. A
    // comma before the closing bracket fails, because a string must follow each comma.
    bool args(json& out) {
        if (!lit('[')) return false;
        ws();
        if (lit(']')) return true;
        do {
            ws();
            std::string s;
            // Checked before the next string is read, so the limit stops the work and not just the
            // result.
            if (values_left_ == 0) {
                over_limit_ = true;
                return false;
            }
            --values_left_;
            if (!string(s)) return false;
            out.push_back(std::move(s));
            ws();
        } while (lit(','));
        return lit(']');
    }
    // Returns the value of four hex digits, or -1 when fewer remain or one is not a digit: "00e9"
    // gives 0xE9. On failure some digits may already be consumed, which does no harm because the
    // whole attempt is then dropped.
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = *p_++;
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v << 4 | d;
        }
        return v;
    }
    // Encodes one code point in one to four bytes. For 0xE9 the two-byte branch gives 0xC0 | 3 =
    // 0xC3 and 0x80 | 0x29 = 0xA9. Surrogates must be refused or joined by the caller, as nothing
    // here checks for them.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    // Copies runs of plain characters in one go and stops only at a quote, a backslash or a
    // control character. This is what keeps long strings quick. On failure `out` may hold part of
    // the text.
    bool string(std::string& out) {
        if (!lit('"')) return false;
        while (true) {
            const char* q = p_;
            while (q < end_) {
                auto c = static_cast<unsigned char>(*q);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++q;
            }
            // Raw text must be UTF-8 on its own; escapes never split a character.
            if (!common::is_valid_utf8(std::string_view(p_, static_cast<size_t>(q - p_)))) return false;
            out.append(p_, q);
            p_ = q;
            // The run ended at the end of the body or at a raw control character, which JSON does
            // not allow inside a string.
            if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            // The character is a quote or a backslash here. Stepping over it either ends the
            // string or leads to the escape letter.
            if (*p_++ == '"') return true;
            if (p_ >= end_) return false;
            switch (*p_++) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    int u = hex4();
                    // A low surrogate without a high one before it is not a character.
                    if (u < 0 || (u >= 0xdc00 && u <= 0xdfff)) return false;
                    uint32_t cp = static_cast<uint32_t>(u);
                    if (u >= 0xd800 && u <= 0xdbff) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        int lo = hex4();
                        // Also catches the -1 of a failed hex4(), since that is below the range.
                        if (lo < 0xdc00 || lo > 0xdfff) return false;
                        cp = 0x10000 + ((cp - 0xd800) << 10) + static_cast<uint32_t>(lo - 0xdc00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }
};

}  // namespace

std::optional<Call> parse_call_fast(std::string_view body) { return FastReader(body).call(); }

std::expected<Call, std::string> parse_call(std::string_view body) {
    FastReader fast(body);
    if (auto c = fast.call()) return std::move(*c);
    // The quick reader has already proved the limit broken, so the full reader need not go through
    // a large body again.
    if (fast.over_limit()) return std::unexpected(too_many_values(max_values(body.size())));
    return parse_call_full(body);
}

std::expected<Call, std::string> parse_call_full(std::string_view body) {
    // The JSON library would skip a byte-order mark without a word, so it is refused before
    // parsing.
    if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    // The JSON reader takes a NUL byte for the end of its input: whatever followed would go unseen.
    if (auto nul = body.find('\0'); nul != std::string_view::npos)
        return std::unexpected(fmt::format("NUL byte at offset {}", nul));
    // The two flags in the parse call below make trailing content an error and leave comments
    // unsupported.
    CallSax sax(max_values(body.size()));
    if (!json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true, false))
        return std::unexpected(sax.stop_reason());

    Call call;
    // Both pointers lead into the tree that `sax` owns; the name and the arguments are moved out
    // of it at the end.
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
        // In the array form position decides: first the name, then the optional arguments.
        op = &sax.root[0];
        if (sax.root.size() == 2) args = &sax.root[1];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct Call", kind_name(sax.root)));
    }
    if (!op->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string (field `op`)", kind_name(*op)));
    call.op = std::move(op->get_ref<std::string&>());
    if (args) {
        // Being absent is allowed, but "args":null is not: it is refused as an invalid type. This
        // keeps Call::args an array.
        if (!args->is_array())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a sequence (field `args`)", kind_name(*args)));
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace bridge

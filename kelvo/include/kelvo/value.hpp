// The typed value that one Kelvo frame carries, and its text forms.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelvo {

// Kind codes as they travel in the header; the variant index of Value equals the code.
enum class Kind : std::uint8_t {
    Unknown = 0, Bool = 1, Char = 2, UChar = 3, Short = 4, UShort = 5, Int = 6, UInt = 7,
    Long = 8, ULong = 9, Float = 10, Double = 11, String = 12, Binary = 13,
};

// Codes 0 and above 13 read as Unknown.
Kind kind_from_code(std::uint8_t code);
const char* kind_name(Kind kind);
// Double, String and Binary travel as a payload after the header ("Big" frames).
constexpr bool is_big_code(std::uint8_t code) { return code >= 11 && code <= 13; }

class Value {
public:
    struct Unknown { bool operator==(const Unknown&) const = default; };
    struct Bool { bool v; bool operator==(const Bool&) const = default; };
    struct Char { std::uint8_t v; bool operator==(const Char&) const = default; };
    struct Byte { std::uint8_t v; bool operator==(const Byte&) const = default; };
    struct Short { std::int16_t v; bool operator==(const Short&) const = default; };
    struct UShort { std::uint16_t v; bool operator==(const UShort&) const = default; };
    struct Int { std::int32_t v; bool operator==(const Int&) const = default; };
    struct UInt { std::uint32_t v; bool operator==(const UInt&) const = default; };
    struct Long { std::int32_t v; bool operator==(const Long&) const = default; };   // 32 bits on the wire
    struct ULong { std::uint32_t v; bool operator==(const ULong&) const = default; };
    // Compared by bit pattern so NaN values compare equal to themselves in tests.
    struct Float { float v; bool operator==(const Float& o) const; };
    struct Double { double v; bool operator==(const Double& o) const; };
    struct String { std::string v; bool operator==(const String&) const = default; };
    struct Binary { std::vector<std::uint8_t> v; bool operator==(const Binary&) const = default; };

    using Variant = std::variant<Unknown, Bool, Char, Byte, Short, UShort, Int, UInt, Long, ULong, Float, Double,
                                 String, Binary>;

    Value() = default;
    template <class A>
        requires std::is_constructible_v<Variant, A&&>
    Value(A&& a) : v_(std::forward<A>(a)) {}  // NOLINT: implicit on purpose, Value{Value::Int{5}}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    std::uint8_t kind_code() const { return static_cast<std::uint8_t>(v_.index()); }
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    template <class A> const A* get() const { return std::get_if<A>(&v_); }
    template <class A> A* get() { return std::get_if<A>(&v_); }

    // Display text: numbers in decimal, floats shortest and never in exponent form, Binary as "0xAB " per byte.
    std::string to_text() const;
    // Debug text: the variant name with its payload, e.g. Int(5), String("a\"b"), Binary([1, 2]).
    std::string debug_text() const;

    bool operator==(const Value&) const = default;

private:
    Variant v_;
};

}  // namespace kelvo

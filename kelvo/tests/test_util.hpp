// Small helpers shared by the kelvo tests.
#pragma once

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvo_test {

// "30 50 96": upper-case hex bytes separated by blanks.
inline std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + fmt::format("{:02X}", b[i]);
    return s;
}

inline std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

}  // namespace kelvo_test

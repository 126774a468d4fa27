// Small helpers shared by the kelvo tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvo_test {

// The factor every test timing is multiplied by: QM_TEST_TIME_SCALE, a number of at least 1 (unset or
// unreadable: 1). Slow runs (sanitizers, a loaded machine) set it so time limits still mean "never" and
// short program timings still leave the test's side room to act.
inline double time_scale() {
    static const double scale = [] {
        const char* v = std::getenv("QM_TEST_TIME_SCALE");
        if (!v || !*v) return 1.0;
        char* end = nullptr;
        double d = std::strtod(v, &end);
        return (*end == '\0' && d >= 1.0 && d <= 1000.0) ? d : 1.0;
    }();
    return scale;
}

// A test timing, scaled; the same duration type back.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        std::chrono::duration<double, Period>(static_cast<double>(d.count()) * time_scale()));
}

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

// The bridge self-test report: the page's results printed on standard output, and the exit code.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell {

struct SmokeReport {
    std::string text;   // everything printed, in order
    int failed = 0;
    int exit_code() const { return failed > 0 ? 1 : 0; }
};

SmokeReport format_smoke_report(const nlohmann::json& results);

}  // namespace shell

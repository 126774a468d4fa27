/*
 * Checks the text and exit code that format_smoke_report makes from a JSON array of results: a
 * header, one line per result, a rule and the totals.
 */
#include <gtest/gtest.h>

#include "shell/smoke_report.hpp"

using nlohmann::json;

namespace {
const std::string kHeader = "\n\u2500\u2500\u2500 vyr:// bridge smoke test \u2500\u2500\u2500\n";
// The rule is built by repetition because U+2500 takes three bytes in UTF-8, so the fill
// constructor of std::string, which repeats one char, cannot make it.
std::string rule() {
    std::string r;
    for (int i = 0; i < 32; ++i) r += "\u2500";
    return r + "\n";
}
}  // namespace

TEST(SmokeReport, FormatAndExitCode) {
    struct Case {
        json results;
        std::string lines;
        std::string totals;
        int code;
    };
    // Only a failed result makes the exit code 1, so an empty array gives 0. In the last case the
    // string "true" and the bare 7 both fail, while the third element passes although its name and
    // detail are numbers; those print as "?" and nothing.
    const Case cases[] = {
        {json::array({{{"name", "A"}, {"pass", true}, {"detail", "ok"}}, {{"name", "B"}, {"pass", false}, {"detail", "boom"}}}),
         "PASS  A  - ok\nFAIL  B  - boom\n", "1 passed, 1 failed\n", 1},
        {json::array({{{"name", "A"}, {"pass", true}}}), "PASS  A  - \n", "1 passed, 0 failed\n", 0},
        {json::array(), "", "0 passed, 0 failed\n", 0},
        // "true" as a string fails; missing name prints "?"; a non-object element fails.
        {json::array({{{"pass", "true"}, {"detail", "d"}}, 7, {{"pass", true}, {"name", 5}, {"detail", 6}}}),
         "FAIL  ?  - d\nFAIL  ?  - \nPASS  ?  - \n", "1 passed, 2 failed\n", 1},
    };
    for (const auto& c : cases) {
        auto r = shell::format_smoke_report(c.results);
        EXPECT_EQ(r.text, kHeader + c.lines + rule() + c.totals);
        EXPECT_EQ(r.exit_code(), c.code);
    }
}

/*
 * Turns the self-test page's JSON results into a printable report and a count of failures, from
 * which the exit code follows. Malformed entries are reported as failures and do not throw.
 */
#include "shell/smoke_report.hpp"

#include <fmt/format.h>

namespace shell {

SmokeReport format_smoke_report(const nlohmann::json& results) {
    SmokeReport r;
    r.text = "\n\u2500\u2500\u2500 vyr:// bridge smoke test \u2500\u2500\u2500\n";
    std::size_t total = 0;
    if (results.is_array()) {
        for (const auto& item : results) {
            ++total;
            // An entry starts as a failure named "?" and earns a pass only through a boolean true.
            // So {"name":"a","pass":"true"} prints FAIL for "a", because the string is not a
            // boolean.
            bool pass = false;
            std::string name = "?";
            std::string detail;
            if (item.is_object()) {
                auto p = item.find("pass");
                pass = p != item.end() && p->is_boolean() && p->get<bool>();
                auto n = item.find("name");
                if (n != item.end() && n->is_string()) name = n->get<std::string>();
                auto d = item.find("detail");
                if (d != item.end() && d->is_string()) detail = d->get<std::string>();
            }
            if (!pass) ++r.failed;
            r.text += fmt::format("{}  {}  - {}\n", pass ? "PASS" : "FAIL", name, detail);
        }
    }
    for (int i = 0; i < 32; ++i) r.text += "\u2500";
    r.text += "\n";
    // `failed` grows at most once per counted entry, so the subtraction cannot wrap: 3 entries
    // with 1 failure give "2 passed, 1 failed".
    r.text += fmt::format("{} passed, {} failed\n", total - static_cast<std::size_t>(r.failed), r.failed);
    return r;
}

}  // namespace shell

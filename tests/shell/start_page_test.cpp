#include <gtest/gtest.h>

#include "shell/start_page.hpp"

namespace {

roots::Roots roots_at(std::string data) {
    roots::Roots r;
    r.data = data;
    r.html = data + "/html";
    return r;
}

}  // namespace

// The facts reach the page as one ASCII-only call, so no path can end the script early or run as code.
TEST(StartPage, FactsScript) {
    struct Case {
        std::string data;
        std::optional<std::string> problem;
        std::string want;
    };
    const Case cases[] = {
        {"/d", std::nullopt,
         R"(window.qmStartPage && window.qmStartPage({"dataRoot":"/d","html":"/d/html","problem":null});)"},
        {"/f", "it is not a folder",
         R"(window.qmStartPage && window.qmStartPage({"dataRoot":"/f","html":"/f/html","problem":"it is not a folder"});)"},
        {"/a\"b</script>\xe2\x80\xa8\xff", std::nullopt,
         R"(window.qmStartPage && window.qmStartPage({"dataRoot":"/a\"b</script>\u2028\ufffd","html":"/a\"b</script>\u2028\ufffd/html","problem":null});)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::start_page_facts_script(roots_at(c.data), c.problem), c.want) << c.data;
}

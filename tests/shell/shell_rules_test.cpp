/*
 * Checks three small text rules of the shell: which addresses a page may navigate to, which
 * setting values ask for the docked inspector, and how an unknown window action is reported.
 */
#include <gtest/gtest.h>

#include "shell/webview_adjust.hpp"
#include "shell/window_chrome.hpp"

// The result is true when navigation may go on and false when it is refused. The scheme is matched
// without regard to case.
TEST(NavigationGuard, RefusesFileUrlsOnly) {
    EXPECT_FALSE(shell::block_file_navigation("file:///etc/hosts"));
    EXPECT_FALSE(shell::block_file_navigation("FILE:///etc/hosts"));
    for (const char* ok : {"app://localhost/index.html", "https://example.org/", "about:blank", "data:text/html,x",
                           "vyr://localhost/call", "asset://localhost/%2Ftmp%2Fx"})
        EXPECT_TRUE(shell::block_file_navigation(ok)) << ok;
}

// Only "1" and "true" count, the word in any case and with blanks around it; null and invalid
// UTF-8 mean no.
TEST(DockedInspector, Rule) {
    EXPECT_TRUE(shell::docked_inspector_requested("1"));
    EXPECT_TRUE(shell::docked_inspector_requested("  TRUE "));
    EXPECT_FALSE(shell::docked_inspector_requested(nullptr));
    EXPECT_FALSE(shell::docked_inspector_requested("yes"));
    EXPECT_FALSE(shell::docked_inspector_requested("2"));
    EXPECT_FALSE(shell::docked_inspector_requested("\xff"));
}

// The action is quoted with its case kept, and quotes, backslashes and newlines are escaped, so
// the message stays on one line.
TEST(WindowAction, UnknownActionText) {
    EXPECT_EQ(shell::unknown_window_action("foo"), "unknown window action \"foo\"");
    EXPECT_EQ(shell::unknown_window_action("Minimize"), "unknown window action \"Minimize\"");
    EXPECT_EQ(shell::unknown_window_action("a\"b\\c\n"), "unknown window action \"a\\\"b\\\\c\\n\"");
}

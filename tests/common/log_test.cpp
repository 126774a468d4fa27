/*
 * Pins down the logger from filter text to output. A filter string becomes a level for each
 * target, a message that passes is formatted into text, and that text goes to the sink if one is
 * set, or else to standard error. The filter and format tests work on values alone, while the two
 * write tests change the logger's shared filter and sink, and one of them also redirects standard
 * error. Those two must set up the filter and output before logging and undo the redirection
 * before their locals go away.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "support/time_scale.hpp"

using common::log::Filter;
using common::log::Level;

TEST(LogFilter, DefaultAndPrefixMatching) {
    struct Case {
        const char* filter_text;
        const char* target;
        Level want;
    };
    // In the rows with two target directives, quorvel_manager_lib::paths gets trace although the
    // later quorvel_manager_lib=error matches it too, so a broader directive does not override a
    // narrower one by coming last. A bare target means trace, and spaces around names and "=" do
    // not count. Empty text parsed directly gives error, unlike in effective_filter below.
    const Case cases[] = {
        {"info,quorvel_manager_lib=debug", "quorvel_manager_lib::paths", Level::debug},
        {"info,quorvel_manager_lib=debug", "quorvel_manager_lib", Level::debug},
        {"info,quorvel_manager_lib=debug", "kelvo_client::client", Level::info},
        {"info,quorvel_manager_lib=debug", "js", Level::info},
        {"warn", "quorvel_manager_lib::paths", Level::warn},
        {"warn,quorvel_manager_lib::paths=trace,quorvel_manager_lib=error", "quorvel_manager_lib::paths", Level::trace},
        {"warn,quorvel_manager_lib::paths=trace,quorvel_manager_lib=error", "quorvel_manager_lib::misc", Level::error},
        {"kelvo_client", "kelvo_client::client", Level::trace},
        {"off", "js", Level::off},
        {"", "js", Level::error},
        {" debug , js = off ", "js", Level::off},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Filter::parse(c.filter_text).level_for(c.target), c.want) << c.filter_text << " / " << c.target;
}

TEST(LogFormat, LineShape) {
    using namespace std::chrono;
    // The 789 milliseconds must be cut off, not rounded up: 19:56:50.789 prints as 19:56:50.
    auto t = sys_days{year{2026} / 12 / 17} + hours{19} + minutes{56} + seconds{50} + milliseconds{789};
    EXPECT_EQ(common::log::format_line(Level::info, "quorvel_manager_lib::paths", "hello", t, false),
              "[2026-12-17T19:56:50Z INFO  quorvel_manager_lib::paths] hello\n");
    // A line break in the message stays, but what follows is indented by four spaces, which sets a
    // continuation apart from a new entry.
    EXPECT_EQ(common::log::format_line(Level::warn, "js", "a\nb", t, false), "[2026-12-17T19:56:50Z WARN  js] a\n    b\n");
    EXPECT_EQ(common::log::format_line(Level::error, "x", "", t, false), "[2026-12-17T19:56:50Z ERROR x] \n");
    EXPECT_EQ(common::log::format_line(Level::debug, "x", "m", t, false), "[2026-12-17T19:56:50Z DEBUG x] m\n");
    // Control characters are escaped wherever they come from (a page's jsLog text, a file name).
    EXPECT_EQ(common::log::format_line(Level::error, "js", "a\x1b[2Jb\rc\td\x7f\xc2\x9b\xc3\xa9", t, false),
              "[2026-12-17T19:56:50Z ERROR js] a\\u{1b}[2Jb\\u{d}c\\u{9}d\\u{7f}\\u{9b}\xc3\xa9\n");
    // The length of 5 is needed because the text holds a NUL, at which a plain C string would end.
    // The lone \xc2 at the end starts a two-byte character that never comes, and it must pass
    // through unchanged.
    EXPECT_EQ(common::log::format_line(Level::info, "x", std::string("n\0\n\x01\xc2", 5), t, false),
              "[2026-12-17T19:56:50Z INFO  x] n\\u{0}\n    \\u{1}\xc2\n");
    auto coloured = common::log::format_line(Level::error, "x", "m", t, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find("ERROR"), std::string::npos);
}

TEST(LogWrite, FilteredThroughSink) {
    std::vector<std::string> lines;
    common::log::init_with("warn", false);
    // The sink is a plain function pointer, so the lambda captures nothing and gets the vector
    // through the user pointer.
    common::log::set_sink([](std::string_view l, void* u) { static_cast<std::vector<std::string>*>(u)->emplace_back(l); },
                          &lines);
    common::log::info("quorvel_manager_lib", "hidden {}", 1);
    common::log::warn("quorvel_manager_lib", "shown {}", 2);
    // The sink points at a local vector, so it has to be unset before this test returns.
    common::log::set_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN  quorvel_manager_lib] shown 2"), std::string::npos);
}

// Directives that cannot be read are named and dropped; the rest applies, and the default when none is left.
TEST(LogFilter, UnreadableDirectivesAreReportedAndDropped) {
    struct Case {
        const char* filter_text;
        const char* want_complaint_part;  // "" for no complaint
        const char* target;
        Level want;
    };
    // Several rows share one filter text because each looks for a different part of the same
    // complaint. "kelvo" applying to kelvo_client::client shows that a target matches as a plain
    // text prefix, not only up to a "::".
    const Case cases[] = {
        {"loud,=x,foo=bar", "\"loud\" (neither a level nor a log target), \"=x\" (\"x\" is not a level), "
                            "\"foo=bar\" (\"bar\" is not a level)", "quorvel_manager_lib::paths", Level::debug},
        {"loud,=x,foo=bar", "using the default filter \"info,quorvel_manager_lib=debug\"", "js", Level::info},
        {"warn,js=loud", "\"js=loud\" (\"loud\" is not a level)", "js", Level::warn},
        {"warn,js=loud", "levels are off, error, warn, info, debug, trace", "kelvo_client::client", Level::warn},
        {"kelvo,debug", "", "kelvo_client::client", Level::trace},
        {"quorvel_manager_lib::vyr", "", "quorvel_manager_lib::vyr::transfer", Level::trace},
        {"js", "", "js", Level::trace},
        // No directive at all: the default filter, without a complaint.
        {"", "", "js", Level::info},
        {" ", "", "quorvel_manager_lib::paths", Level::debug},
        {",,,", "", "js", Level::info},
        {" , \t,", "", "kelvo_client::client", Level::info},
        {"Warn", "", "js", Level::warn},
    };
    for (const auto& c : cases) {
        std::string complaint;
        Filter f = common::log::effective_filter(c.filter_text, complaint);
        // An empty expected part needs its own branch, since searching for "" succeeds in any
        // complaint.
        if (*c.want_complaint_part)
            EXPECT_NE(complaint.find(c.want_complaint_part), std::string::npos) << c.filter_text << ": " << complaint;
        else
            EXPECT_EQ(complaint, "") << c.filter_text;
        EXPECT_EQ(f.level_for(c.target), c.want) << c.filter_text << " / " << c.target;
    }
    std::string complaint;
    EXPECT_EQ(common::log::effective_filter(nullptr, complaint).level_for("js"), Level::info);
    EXPECT_EQ(complaint, "");
    // A filter that still reads does not say it falls back.
    common::log::effective_filter("warn,js=loud", complaint);
    EXPECT_EQ(complaint.find("default"), std::string::npos) << complaint;
}

// A standard error nobody reads (a terminal paused with Ctrl-S, a journal that has stopped reading) holds up
// the thread writing to it, never a thread that only asks whether to log.
TEST(LogWrite, LevelCheckDoesNotWaitForABlockedStandardError) {
    using namespace std::chrono_literals;
    // This pipe stands in for standard error, and nobody reads it until the drain thread starts.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int capacity = ::fcntl(p[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(p[1], STDERR_FILENO), STDERR_FILENO);
    common::log::init_with("info", false);
    common::log::set_sink(nullptr, nullptr);

    // A message of twice the pipe's capacity cannot fit, so the write must block: with 65536 bytes
    // of room, 131072 are sent.
    std::thread writer([&] { common::log::warn("quorvel_manager_lib", "{}", std::string(2 * capacity, 'x')); });
    // The writer is inside its write once the pipe is full.
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(10s);
    int queued = 0;
    while ((::ioctl(p[0], FIONREAD, &queued) != 0 || queued < capacity) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // This must not be an ASSERT, because returning while the writer thread is still joinable
    // would terminate the process.
    EXPECT_GE(queued, capacity);

    // Asking on another thread lets the test time the wait instead of hanging when the check
    // blocks.
    auto asked = std::async(std::launch::async, [] {
        return common::log::enabled(common::log::Level::info, "quorvel_manager_lib::vyr") &&
               !common::log::enabled(common::log::Level::debug, "kelvo_client::client");
    });
    const bool prompt = asked.wait_for(test_support::scaled(2s)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the level check waited for the blocked write";

    // Let the writer finish: read what it wrote, then give standard error back.
    std::thread drain([&] {
        char buf[65536];
        while (::read(p[0], buf, sizeof buf) > 0) {
        }
    });
    // The order matters here. The writer can finish only while the drain reads, and the drain sees
    // end of file only once both write ends, standard error and p[1], are gone. Joining the drain
    // any earlier would wait forever.
    writer.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(p[1]);
    drain.join();
    ::close(p[0]);
    EXPECT_TRUE(asked.get());
}

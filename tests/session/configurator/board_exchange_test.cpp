// board_exchange against a scripted board: inline and staged replies, failures and clean-up.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "proxy_fixture.hpp"

using namespace session;
using namespace proxy_test;

namespace {

// Runs the exchange against a board that the test scripts: shell lines go to a lambda, which
// returns what the board would have printed. A small gzipped answer comes back whole in a D reply;
// a larger one is only announced by an S reply, then read with dd in chunks of 98,304 bytes and
// removed with rm. The tests set board.answer before run(), then check the ProxyResponse or error
// together with the lines the board saw, because clean-up is part of the result.
const std::string kOk = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";

// GoogleTest builds a new fixture for each test, so scripted replies and recorded lines do not
// leak from one test into another. Within one test they do add up.
class Exchange : public ::testing::Test {
protected:
    Runtime rt{1};
    FakeBoard board;

    // Sends no headers and no body, always to port 80. base_of depends on the missing body.
    std::expected<ProxyResponse, std::string> run(std::string method = "GET", std::string path = "/") {
        ProxiedRequest r{std::move(method), std::move(path), {}, {}};
        return rt.run(board_exchange(board.runner(), r, 80));
    }
    // Lines other than the first (the curl line).
    std::vector<std::string> follow_ups() {
        // An empty record gives an empty list; stepping past its first element would be undefined.
        auto l = board.seen();
        return {l.begin() + (l.empty() ? 0 : 1), l.end()};
    }
    // The base differs per request, so expectations read it back from the command line. This works
    // only if the first file named is the .rc one: "2>/dev/null; echo $? > /tmp/.vyw.7.0.42.rc"
    // gives /tmp/.vyw.7.0.42. A request with a body names its .in file earlier, and the cut would
    // then include shell text.
    static std::string base_of(const std::string& curl_line) {
        auto at = curl_line.find("/tmp/.vyw.");
        return curl_line.substr(at, curl_line.find(".rc", at) - at);
    }
};

TEST_F(Exchange, InlineAnswer) {
    board.answer = [](const std::string&) { return inline_reply(kOk); };
    auto a = run("HEAD");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "body");
    // HEAD is only recorded as a flag; the bytes after the head are still handed on in body.
    EXPECT_TRUE(a->head_only);
    EXPECT_TRUE(follow_ups().empty());
}

TEST_F(Exchange, StagedAnswerIsReadInChunks) {
    // 98,305 compressed bytes: chunk reads with skip 0 and skip 1 give 98,304 and 1 bytes.
    std::mt19937 gen(1);
    // Random bytes hardly compress, so the packed answer ends up a little above one chunk.
    // Repetitive text would shrink below the limit and never be staged. The fixed seed makes the
    // bytes the same on every run.
    std::string noise(98'400, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    const std::string padded_answer = "HTTP/1.1 200 OK\r\n\r\n" + noise;
    const std::string packed = gzip(padded_answer);
    // More than one chunk and less than two: the two reads expected below hold only within these
    // bounds.
    ASSERT_GT(packed.size(), 98'304u);
    ASSERT_LT(packed.size(), 2 * 98'304u);
    board.answer = [&](const std::string& line) -> std::expected<std::string, std::string> {
        if (line.starts_with("umask")) return shell_reply(fmt::format("S:0:{}", packed.size()));
        if (line.starts_with("dd if=")) {
            // stoul stops at the blank after the number. skip counts whole chunks, so skip=1
            // starts at byte 98,304, and substr cuts the last part short at the end of the data.
            size_t skip = std::stoul(line.substr(line.find("skip=") + 5));
            std::string part = packed.substr(skip * 98'304, 98'304);
            // White space inside the base64 text must not disturb decoding.
            return shell_reply(common::base64_encode(part).insert(10, "\n \t"));
        }
        return shell_reply("");
    };
    auto a = run();
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->body == noise);
    auto lines = follow_ups();
    const std::string base = base_of(board.seen()[0]);
    // Two reads, then the removal: the staging file has to exist until its last chunk has arrived.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], fmt::format("dd if={}.gz bs=98304 skip=0 count=1 2>/dev/null | base64 -w0", base));
    EXPECT_EQ(lines[1], fmt::format("dd if={}.gz bs=98304 skip=1 count=1 2>/dev/null | base64 -w0", base));
    EXPECT_EQ(lines[2], fmt::format("rm -f {0}.gz {0}.in", base));
}

TEST_F(Exchange, Failures) {
    struct Case {
        const char* name;
        std::function<std::expected<std::string, std::string>(const std::string&)> answer;
        std::string method, path;
        std::string error;
        // Whether the last line sent must be the rm. A D reply with a readable exit code expects
        // none, since the command line deletes its own files in that branch.
        bool removes_files;
    };
    auto first = [](std::string reply) {
        // The reply is captured by value because the returned function outlives the call to
        // first().
        return [reply](const std::string& line) -> std::expected<std::string, std::string> {
            if (line.starts_with("umask")) return reply;
            return shell_reply("");
        };
    };
    const std::string gz_empty = common::base64_encode(gzip(""));
    // In a reply such as D:28:..., the number is curl's exit code: 28 is a timeout, 7 a failed
    // connection. The size 27,262,977 is 26 x 1,048,576 + 1, one byte over the limit.
    const Case cases[] = {
        {"runner error", [](const std::string&) -> std::expected<std::string, std::string> {
             return std::unexpected(std::string("timed out after 30s"));
         }, "GET", "/", "timed out after 30s", false},
        {"server error", first(shell_reply("x", "1")), "GET", "/", "the board could not run the request", false},
        {"neither form", first(shell_reply("  oops \"q\"\n")), "GET", "/", "unexpected reply \"oops \\\"q\\\"\"", true},
        {"D without rc", first(shell_reply("D:abc")), "GET", "/", "unexpected reply \"D:abc\"", true},
        {"S with a bad size", first(shell_reply("S:0:12x")), "GET", "/", "unexpected reply \"S:0:12x\"", false},
        {"S above 26 MiB", first(shell_reply("S:0:27262977")), "GET", "/", "unexpected reply \"S:0:27262977\"", true},
        {"bad base64", first(shell_reply("D:0:@@@@")), "GET", "/", "base64: ", false},
        {"not gzip", first(shell_reply("D:0:" + common::base64_encode("plain"))), "GET", "/", "gzip: ", false},
        {"timeout of an ordinary request", first(shell_reply("D:28:" + gz_empty)), "GET", "/x",
         "the board's web server did not answer within 8 s", false},
        {"no output", first(shell_reply("D:7:" + gz_empty)), "GET", "/", "no response (is the web server on the board running?)",
         false},
        {"not HTTP", first(inline_reply("garbage")), "GET", "/", "the board's answer is not HTTP", false},
        {"unsupported method", first(inline_reply(kOk)), "TRACE", "/", "method TRACE is not supported", false},
        {"staged read refused", [](const std::string& line) -> std::expected<std::string, std::string> {
             // Ten announced bytes need a single read, and the non-zero status of that read must
             // end the exchange.
             if (line.starts_with("umask")) return shell_reply("S:0:10");
             return shell_reply("no", "2");
         }, "GET", "/", "the board refused to read its staging file", true},
        {"staged read fails", [](const std::string& line) -> std::expected<std::string, std::string> {
             if (line.starts_with("umask")) return shell_reply("S:0:10");
             // The runner itself fails during the read, yet the rm must still be attempted and the
             // first error kept.
             if (line.starts_with("dd")) return std::unexpected(std::string("disconnected: reset"));
             return shell_reply("");
         }, "GET", "/", "disconnected: reset", true},
        {"staged size mismatch", [](const std::string& line) -> std::expected<std::string, std::string> {
             // 98,305 bytes take two reads. Each brings the three bytes of "abc", hence 6 in the
             // message.
             if (line.starts_with("umask")) return shell_reply("S:0:98305");
             if (line.starts_with("dd")) return shell_reply(common::base64_encode("abc"));
             return shell_reply("");
         }, "GET", "/", "received 6 of 98305 bytes", true},
        {"staged chunk larger than asked", [](const std::string& line) -> std::expected<std::string, std::string> {
             if (line.starts_with("umask")) return shell_reply("S:0:10");
             // One byte over a chunk. It also exceeds the ten announced bytes, so the message
             // shows that the chunk limit is checked first.
             if (line.starts_with("dd")) return shell_reply(common::base64_encode(std::string(98'305, 'x')));
             return shell_reply("");
         }, "GET", "/", "the board sent more than the 98304 bytes a chunk read asks for", true},
        {"staged reply far larger than a chunk", [](const std::string& line) -> std::expected<std::string, std::string> {
             if (line.starts_with("umask")) return shell_reply("S:0:10");
             // 4 MiB of base64 text would decode to 3 MiB; the error is the same as for one byte
             // too many.
             if (line.starts_with("dd")) return shell_reply(std::string(4 << 20, 'A'));
             return shell_reply("");
         }, "GET", "/", "the board sent more than the 98304 bytes a chunk read asks for", true},
        {"staged total past the announced size", [](const std::string& line) -> std::expected<std::string, std::string> {
             if (line.starts_with("umask")) return shell_reply("S:0:98305");
             // The first chunk fits into the announced 98,305 bytes; the second brings the total
             // to 196,608.
             if (line.starts_with("dd")) return shell_reply(common::base64_encode(std::string(98'304, 'x')));
             return shell_reply("");
         }, "GET", "/", "the board sent more than the announced 98305 bytes", true},
        {"staged bad base64", [](const std::string& line) -> std::expected<std::string, std::string> {
             if (line.starts_with("umask")) return shell_reply("S:0:3");
             if (line.starts_with("dd")) return shell_reply("a");
             return shell_reply("");
         }, "GET", "/", "base64: ", true},
    };
    for (const auto& c : cases) {
        // Without this, lines[0] below would belong to an earlier case and give another base.
        board.lines.clear();
        board.answer = c.answer;
        auto a = run(c.method, c.path);
        ASSERT_FALSE(a) << c.name;
        // Only the start is compared, so the base64 and gzip rows need not fix the decoder's own
        // wording.
        EXPECT_TRUE(a.error().starts_with(c.error)) << c.name << ": " << a.error();
        auto lines = board.seen();
        // A refused chunk ends the reading at once.
        EXPECT_LE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("dd"); }), 2)
            << c.name;
        // The record may be empty, for instance when a method is refused before any command is
        // sent.
        bool removed = !lines.empty() && lines.back().starts_with("rm -f ");
        EXPECT_EQ(removed, c.removes_files) << c.name;
        if (removed) {
            EXPECT_EQ(lines.back(), fmt::format("rm -f {0}.gz {0}.in", base_of(lines[0]))) << c.name;
        }
    }
}

TEST_F(Exchange, LongPollTimeoutAsksAgain) {
    const std::string gz_empty = common::base64_encode(gzip(""));
    // The same reply is an error for the path /x in Failures; here the path before the query ends
    // in /_blazor, so a timeout just means that nothing has happened yet.
    board.answer = [&](const std::string&) { return shell_reply("D:28:" + gz_empty); };
    auto a = run("GET", "/hub/_blazor?id=abc");
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->poll_again);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(a->headers.empty());
    EXPECT_TRUE(a->body.empty());
}

TEST_F(Exchange, AnswersAreBoundedAt24MiB) {
    // One byte over 24 MiB once unpacked, though the repeated letter packs into a small reply: the
    // limit has to apply to the unpacked size.
    std::string bomb = gzip(std::string(25'165'825, 'a'));
    board.answer = [&](const std::string&) { return shell_reply("D:0:" + common::base64_encode(bomb)); };
    auto a = run();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "gzip: answer larger than 24 MiB");
    std::string fits = gzip("HTTP/1.1 200 OK\r\n\r\n" + std::string(25'165'824 - 19, 'a'));
    board.answer = [&](const std::string&) { return shell_reply("D:0:" + common::base64_encode(fits)); };
    a = run();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body.size(), 25'165'824u - 19);
}

}  // namespace

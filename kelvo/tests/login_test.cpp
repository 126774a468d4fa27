// Every login outcome against the fake server: statuses, preamble, short, slow, missing and oversized replies.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "client_harness.hpp"
#include "fake_server.hpp"
#include "kelvo/client.hpp"

using namespace kelvo;
using namespace kelvo_test;
using kelvo_fake::Bytes;
using kelvo_fake::FakeServer;
using kelvo_fake::LoginScript;

namespace {

// One row of the outcome table. A null `first` means the login must succeed, and `retried` is then
// not looked at. Otherwise `first` is compared with the whole reason text, so a changed message in
// the client needs a change here.
struct LoginCase {
    const char* name;
    std::function<LoginScript(std::uint32_t uid)> script;  // the first login's answer (every login's with `all`)
    bool all;
    const char* first;   // text of the first Disconnected event, or nullptr for Connected
    bool retried;        // after the failure the client tries again (and then logs in)
};

std::vector<LoginCase> cases() {
    using kelvo_fake::auth_reply;
    using kelvo_fake::concat;
    using kelvo_fake::encode;
    // The payload is the status byte and a four-byte UID, so the header reads D2, then length 5,
    // with check byte D2 ^ 05 = D7. Index 8 is that check byte, and flipping it gives the 28 in
    // the expected message. The 05 shown there is the length, not the UID.
    Bytes bad = auth_reply(0, 5);
    bad[8] ^= 0xFF;
    // Holds its own copy of the script, since the returned table outlives this function's locals,
    // and ignores the UID because these replies are not meant to log in.
    auto fixed = [](LoginScript s) { return [s](std::uint32_t) { return s; }; };
    auto slow = [](std::uint32_t uid) {
        auto s = LoginScript::accept(uid);
        s.delay = 100ms;
        return s;
    };
    // The socket stays open without an answer, so the client must run into its own timeout; the
    // "closed at once" row covers the end of stream instead.
    LoginScript silent;
    silent.silent = true;
    // A non-zero status is a final refusal and is not retried; malformed, missing or late replies
    // are. Two rows send only a header: the one announcing 5000 bytes must be refused on the
    // length alone, while the one announcing 5 must time out waiting for the payload. In the
    // seven-byte row the two bytes after the UID are to be ignored.
    return {
        {"status 1", fixed(LoginScript::status(1)), false, "Authentication failed: server: max clients reached", false},
        {"status 2", fixed(LoginScript::status(2)), false, "Authentication failed: server: auth failed (status=0x02)", false},
        {"status 0xFF", fixed(LoginScript::status(0xFF)), false, "Authentication failed: server: auth failed (status=0xFF)",
         false},
        {"preamble then response", [](std::uint32_t u) { return LoginScript::accept(u, true); }, true, nullptr, false},
        {"response without preamble", [](std::uint32_t u) { return LoginScript::accept(u); }, true, nullptr, false},
        {"seven-byte payload",
         [](std::uint32_t u) { return LoginScript::accepted_with(auth_reply(0, u, {0xEE, 0xEE}), u); }, true, nullptr, false},
        {"slow but in time", slow, true, nullptr, false},
        {"small kind reply", fixed(LoginScript::raw(encode(2, 6, 0, 0))), false,
         "Invalid frame: auth response payload too short: 0b (need 5)", true},
        {"four-byte payload", fixed(LoginScript::raw(kelvo_fake::binary(2, 0, {0, 1, 2, 3}))), false,
         "Invalid frame: auth response payload too short: 4b (need 5)", true},
        {"bad check byte", fixed(LoginScript::raw(bad)), false,
         "Invalid frame: bad checksum on auth response: [D2, 00, 00, 00, 05, 00, 00, 00, 28]", true},
        {"oversized payload", fixed(LoginScript::raw(encode(2, 13, 0, 5000))), false,
         "Invalid frame: auth response payload too large: 5000b (limit 4096)", true},
        {"no reply", fixed(silent), false, "Disconnected: timeout waiting for auth preamble", true},
        {"preamble, then nothing", fixed(LoginScript::raw(Bytes(9, 0))), false,
         "Disconnected: timeout waiting for auth response", true},
        {"header without payload", fixed(LoginScript::raw(encode(2, 13, 0, 5))), false,
         "Disconnected: timeout reading auth payload", true},
        {"closed at once", fixed(LoginScript::raw({}, true)), false, "I/O error: early eof", true},
    };
}

}  // namespace

TEST(Login, OutcomesAgainstFakeServer) {
    // One capture spans all the cases, so the checks after the loop see the log of every outcome.
    LogCapture logs;
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        FakeServer::Options opt;
        // Logins are counted across both sockets and across retries. The command socket logs in
        // first and gets 200, the monitor socket gets 201. Without `all`, only login 0 gets the
        // scripted answer, so a retry finds a server that accepts.
        opt.on_login = [&c](int n, std::uint32_t) {
            auto uid = static_cast<std::uint32_t>(200 + n);
            if (c.all || n == 0) return c.script(uid);
            return LoginScript::accept(uid);
        };
        FakeServer fake(opt);
        auto client = KelvoClient::connect(rt.io.get_executor(), fast_config(fake.port()));
        EventPump pump(rt, client);

        auto e = pump.next_state(3s);
        ASSERT_TRUE(e);
        if (!c.first) {
            EXPECT_EQ(e->type, KelvoEvent::Type::Connected) << e->reason;
            ASSERT_TRUE(fake.wait_links(1));
            auto frames = fake.wait_frames(1);
            ASSERT_GE(frames.size(), 1u);
            // The relation frame must come first on the command socket, and it carries the
            // monitor's UID, not the command socket's 200.
            EXPECT_EQ(frames[0].param_id, kParamRelation);
            EXPECT_EQ(frames[0].inline_value, 201u);  // the monitor socket's UID
        } else {
            ASSERT_EQ(e->type, KelvoEvent::Type::Disconnected);
            EXPECT_EQ(e->reason, c.first);
            if (c.retried) {
                auto again = pump.next_state(3s);
                ASSERT_TRUE(again);
                EXPECT_EQ(again->type, KelvoEvent::Type::Connected) << again->reason;
            } else {
                // An authentication failure ends the client: no further attempt, the stream ends.
                EXPECT_TRUE(pump.wait_end(2s));
                // Only the command login was made: its refusal must also keep the monitor socket
                // from trying.
                EXPECT_EQ(fake.logins().size(), 1u);
                EXPECT_TRUE(logs.contains("[Kelvo] Authentication failed - not retrying"));
            }
        }
        EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    }
    // Credentials never reach the log, in clear or scrambled form.
    EXPECT_FALSE(logs.contains("s3cret"));
    EXPECT_TRUE(logs.contains("[Kelvo] Command login failed: "));
    // The reply header is logged in the frame's full text form, value part included.
    EXPECT_TRUE(logs.contains("[Kelvo] Auth response header: "
                              "[Big][scope=Response][kind=Binary][param_id=0x00000][chk=0xD7][value=0x00 0x00 0x00 0x00 0x00 ]"));
    // This comes from the small kind reply: its only non-zero byte is the first, 62, so the check
    // byte is 62 too, and the value sits in the header with no payload.
    EXPECT_TRUE(logs.contains(
        "[Kelvo] Auth response header: [Small][scope=Response][kind=Int][param_id=0x00000][chk=0x62][value=0]"));
}

TEST(Login, CredentialsScrambledWithTheConfiguredByte) {
    // The filter lets the client's trace lines through; the login frame checks below depend on
    // them.
    LogCapture logs("info,kelvo_client=trace");
    // The client and the fake get the same byte each round. 0x5A is the fake's default, so the
    // other two values show that the configured byte is really used.
    for (std::uint8_t scramble : {std::uint8_t{0x5A}, std::uint8_t{0x00}, std::uint8_t{0xC3}}) {
        Runtime rt;
        FakeServer::Options opt;
        opt.scramble = scramble;
        FakeServer fake(opt);
        auto cfg = fast_config(fake.port());
        cfg.login_scramble = scramble;
        // A letter outside ASCII has to survive scrambling and come back unchanged.
        cfg.user = "us\u00E9r";
        auto client = KelvoClient::connect(rt.io.get_executor(), cfg);
        EventPump pump(rt, client);
        auto e = pump.next_state();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->type, KelvoEvent::Type::Connected);
        auto logins = fake.logins();
        // Read without waiting, because Connected must not be reported before both sockets have
        // logged in.
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_EQ(logins[0].param_id, kParamLoginCommand);
        EXPECT_EQ(logins[1].param_id, kParamLoginMonitor);
        for (const auto& l : logins) {
            EXPECT_EQ(l.user, "us\u00E9r");
            EXPECT_EQ(l.password, "s3cret|pw");
        }
        EXPECT_TRUE(shutdown_and_end(rt, client, pump));
    }
    // The login frame is traced without its value, which carries the scrambled credentials.
    EXPECT_TRUE(logs.contains(
        "[Kelvo] Login frame (paramID=0xF4242): [Big][scope=Write][kind=Binary][param_id=0xF4242][chk=0x"));
    EXPECT_TRUE(logs.contains("[Kelvo] Login frame (paramID=0xF4241): "));
    // The checks above match only the start of a line, so each captured login frame line is
    // searched for a value part as well.
    std::istringstream lines(logs.all());
    for (std::string line; std::getline(lines, line);)
        if (line.find("Login frame") != std::string::npos) {
            EXPECT_EQ(line.find("[value="), std::string::npos) << line;
        }
    // Byte 0 is the status, and bytes 1-4 are the UID in little-endian order: 64 00 00 00 is 0x64,
    // or 100.
    EXPECT_TRUE(logs.contains("[Kelvo] Auth response: payload[0..4] = [00, 64, 00, 00, 00] \u2192 OK, UID = 100"));
}

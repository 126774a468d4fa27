// The commands' work on a live session against the fake server: the parameter list, parameter writes, the
// console's keepalive hold and the KNX gateway's replies.
#include <gtest/gtest.h>

#include "session/core/command_ops.hpp"
#include "session/core/param_ids.hpp"
#include "session_fixture.hpp"
#include "support/log_capture.hpp"

using namespace session;
using namespace session_test;
using kelvo_fake::FakeServer;
using kelvo_fake::Received;

namespace {

// Members go in reverse order, after the destructor body: disconnect still has a running runtime,
// then rt stops its threads before the state, the recorder and the fake server they use are
// destroyed.
struct Live {
    FakeServer fake;
    Events events;
    VyrState state{fast_timings()};
    Runtime rt;
    // Separate from construction so that a test can set the fake server's responder first. It
    // returns once the page has been told "Connection Ready" and the server has counted one link.
    void connect() {
        rt.run_void(state.connect(rt.io.get_executor(), events.emitter(), fast_config(fake.port())));
        ASSERT_TRUE(events.wait_connection("Connection Ready"));
        ASSERT_TRUE(fake.wait_links(1));
    }
    ~Live() { rt.run_void(state.disconnect()); }
    // The frames that reached the server apart from the relation frame and heartbeats.
    std::vector<Received> frames(std::size_t n) {
        // Polls up to 100 times, 20 ms apart, so about two seconds. The server's record grows from
        // the start of the test, hence the list is rebuilt on each round. The result may hold
        // fewer than n frames after the wait, or more than n, so callers check the size
        // themselves.
        std::vector<Received> out;
        for (int i = 0; i < 100; ++i) {
            out.clear();
            for (auto& f : fake.wait_frames(0))
                if (f.param_id != 1000003 && f.param_id != 1010021) out.push_back(f);
            if (out.size() >= n) break;
            std::this_thread::sleep_for(20ms);
        }
        return out;
    }
};

Bytes uid_list(Bytes bytes) { return kelvo_fake::binary(2, param::QueryParametersUID, bytes); }

}  // namespace

TEST(CommandOps, ParameterListQueriesEveryUidWithItsLow20BitsAsId) {
    Live s;
    // 7 bytes: one uid (2^20 + 5) and three stray bytes.
    s.fake.set_responder([](const Received& r) {
        // Uids are four bytes, low byte first: 5, 0, 16, 0 is 5 + 16 * 65536 = 1048581. Its low 20
        // bits give the id 5. The three 9s do not fill another uid and must not cause a read.
        return r.param_id == param::QueryParametersUID ? uid_list({5, 0, 16, 0, 9, 9, 9}) : Bytes{};
    });
    s.connect();
    EXPECT_EQ(s.rt.run(query_parameters_uid(s.state)), nlohmann::json(nullptr));
    auto f = s.frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].param_id, param::QueryParametersUID);
    EXPECT_EQ(f[0].kind, 1);  // Bool false
    EXPECT_EQ(f[1].param_id, 5u);
    EXPECT_EQ(f[1].kind, 7);  // UInt with the whole uid
    EXPECT_EQ(f[1].inline_value, 1048581u);
}

TEST(CommandOps, EmptyListSendsNothingAndAnOtherKindIsRefused) {
    // Declared before Live, so the capture is in place before the session starts and outlasts its
    // teardown.
    test_support::LogCapture logs;
    Live s;
    int calls = 0;
    s.fake.set_responder([&](const Received& r) {
        if (r.param_id != param::QueryParametersUID) return Bytes{};
        // The first request gets a list of no bytes, the second an Int (kind 6) where a Binary is
        // expected.
        return ++calls == 1 ? uid_list({}) : kelvo_fake::encode(2, 6, param::QueryParametersUID, 3);
    });
    s.connect();
    EXPECT_EQ(s.rt.run(query_parameters_uid(s.state)), nlohmann::json(nullptr));
    EXPECT_NE(logs.all().find("VYRQueryParametersUID: 0 parameters, querying their values"), std::string::npos);
    EXPECT_EQ(s.rt.run(query_parameters_uid(s.state)).error(), "VYRQueryParametersUID: unexpected reply Int(3)");
    // Both frames are the list requests themselves; neither reply led to a read.
    EXPECT_EQ(s.frames(2).size(), 2u);
}

TEST(CommandOps, ParameterListPastItsCeilingIsRefusedBeforeAnyRead) {
    Live s;
    s.fake.set_responder([](const Received& r) {
        // 400004 bytes make 100001 uids, one more than the ceiling of 100000.
        return r.param_id == param::QueryParametersUID ? uid_list(Bytes(4 * 100'001, 1)) : Bytes{};
    });
    s.connect();
    auto r = s.rt.run(query_parameters_uid(s.state));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "VYRQueryParametersUID: the server lists 100001 parameters, more than 100000");
    // Asking for two frames when one is expected makes the poll run its full two seconds, which
    // gives a stray read time to show up.
    EXPECT_EQ(s.frames(2).size(), 1u);  // the list request only
}

TEST(CommandOps, ParameterReadsEndWithTheirSession) {
    // The list's reads go through the sender of the session that gave the list: once a new session has
    // taken its place, the rest of the list goes nowhere.
    Live s;
    s.connect();
    // Taken from the first session and kept across the second connect below.
    auto sender = s.state.connection();
    ASSERT_TRUE(sender);
    auto read = [](std::uint32_t id) { return frame_bytes(kelvo::Scope::Read, id, kelvo::Value::UInt{id}); };
    EXPECT_TRUE(s.rt.run(sender->send(read(11))));
    ASSERT_EQ(s.frames(1).size(), 1u);
    s.rt.run_void(s.state.connect(s.rt.io.get_executor(), s.events.emitter(), fast_config(s.fake.port())));
    // Connection events are counted from the start of the recording, so the second session's is
    // number 2.
    ASSERT_TRUE(s.events.wait_connection("Connection Ready", 2));
    auto r = s.rt.run(sender->send(read(12)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "VYR actor stopped");
    // The state's own send uses the current session, so it works where the kept sender fails.
    EXPECT_TRUE(s.rt.run(s.state.send(read(13))));
    auto f = s.frames(2);
    ASSERT_EQ(f.size(), 2u);
    // Read 13 was tried after the refused 12, so finding it right behind 11 shows that 12 never
    // went out.
    EXPECT_EQ(f[1].param_id, 13u);
}

TEST(CommandOps, ParameterWritesFromPageTexts) {
    Live s;
    s.connect();
    // Blanks around the uid are dropped, but the value is taken as it stands: " 1" is refused as
    // an int below.
    EXPECT_EQ(s.rt.run(send_parameter_value(s.state, " 42 ", "BOOLEAN", "TRUE")), nlohmann::json(nullptr));
    EXPECT_EQ(s.rt.run(send_parameter_value(s.state, "43", "float", "1e39")), nlohmann::json(nullptr));
    // A negative number, one past the largest 32-bit value (4294967295), and an empty text.
    for (const char* bad : {"-1", "4294967296", ""})
        EXPECT_EQ(s.rt.run(send_parameter_value(s.state, bad, "int", "1")).error(),
                  std::string("sendParameterValue: non-numeric uid \"") + bad + "\"");
    EXPECT_EQ(s.rt.run(send_parameter_value(s.state, "1", "int", " 1")).error(),
              "sendParameterValue: value \" 1\" is not a valid int");
    auto f = s.frames(2);
    ASSERT_EQ(f.size(), 2u);  // nothing sent for the refused ones
    EXPECT_EQ(f[0].param_id, 42u);
    EXPECT_EQ(f[0].scope, 1);
    EXPECT_EQ(f[0].kind, 1);
    EXPECT_EQ(f[0].inline_value, 0u);  // "TRUE" is false
    // Kind 10 is Float. 1e39 is beyond the float range (about 3.4e38), so it becomes infinity and
    // is sent, not refused.
    EXPECT_EQ(f[1].kind, 10);
    EXPECT_EQ(f[1].inline_value, 0x7F800000u);  // +inf
}

TEST(CommandOps, ConsoleHoldsTheKeepaliveForItsLimitPlus30s) {
    Live s;
    std::atomic<std::uint64_t> seen_default{0}, seen_short{0};
    s.fake.set_responder([&](const Received& r) {
        if (r.param_id != param::QueryShell) return Bytes{};
        // The shell command arrives as text with a closing zero byte, which is cut off before
        // comparing.
        std::string cmd(r.payload.begin(), r.payload.end() - 1);
        // The limit in force while the command runs on the server.
        (cmd == "long" ? seen_default : seen_short) = s.state.keepalive_limit_ms().value_or(0);
        // The info holds a raw line break, which strict JSON does not allow inside a string; the
        // status must still carry it.
        return response_text(r.param_id, "{\"err\":\"0\",\"info\":\"out\nline\"}");
    });
    s.connect();
    EXPECT_EQ(s.rt.run(run_console(s.state, "long", std::nullopt)), (nlohmann::json{{"status", "out\nline"}}));
    // With no limit given, 600 s apply: 600000 + 30000 ms. The 5 given below is in seconds: 5000 +
    // 30000 = 35000.
    EXPECT_EQ(seen_default.load(), 630000u);
    EXPECT_EQ(s.rt.run(run_console(s.state, "short", 5)), (nlohmann::json{{"status", "out\nline"}}));
    EXPECT_EQ(seen_short.load(), 35000u);
    // The longer hold ends with the command.
    EXPECT_EQ(s.state.keepalive_limit_ms(), 10000u);
    // A limit beyond every clock saturates instead of wrapping.
    EXPECT_TRUE(s.rt.run(run_console(s.state, "huge", UINT64_MAX)));
}

TEST(CommandOps, KnxGatewayIsNullWhateverTheServerSays) {
    test_support::LogCapture logs;
    Live s;
    s.fake.set_responder([](const Received& r) {
        if (r.param_id != param::QueryShell) return Bytes{};
        std::string cmd(r.payload.begin(), r.payload.end() - 1);
        // The whole command line is compared, so a change to the path or to either address would
        // miss this branch and the start would be answered with success.
        if (cmd == "/home/quorvel/bin/knxd.sh start 15.15.250 15.15.251:2")
            return response_text(r.param_id, R"({"err":"3","info":"no bus"})");
        return response_text(r.param_id, R"({"err":"0","info":"stopped"})");
    });
    s.connect();
    // The server refuses this start with error 3, yet the caller gets null as for the stop; the
    // refusal shows in the log alone.
    EXPECT_EQ(s.rt.run(knx_gateway(s.state, true)), nlohmann::json(nullptr));
    EXPECT_EQ(s.rt.run(knx_gateway(s.state, false)), nlohmann::json(nullptr));
    auto all = logs.all();
    EXPECT_NE(all.find("VYRKnxGateway(\"/home/quorvel/bin/knxd.sh start 15.15.250 15.15.251:2\"): server error 3: no bus"),
              std::string::npos);
    // The stop was answered with err "0", so no line of this form may exist for it.
    EXPECT_EQ(all.find("VYRKnxGateway(\"/home/quorvel/bin/knxd.sh stop\")"), std::string::npos);
}

/*
 * Runs whole file copies against the fake server and checks the exact progress messages, what the
 * server received and whether the shared copy flag is free again afterwards. An intercept or a
 * knob on the fake decides how a request is answered: an intercept returning nullopt leaves the
 * request to the fake's normal handling, bytes replace the reply, and empty bytes mean that no
 * reply comes.
 */
#include <thread>

#include "session/transfers/server_copy.hpp"
#include "session/transfers/transfer_guard.hpp"
#include "transfer_fixture.hpp"

using namespace transfer_test;
namespace tp = transfer_peer;

namespace {

class Copy : public TransferTest {
protected:
    // Blocks until the copy has ended, so the texts are its complete message list in sending
    // order. The 5s limit bounds a copy that hangs.
    std::vector<std::string> copy(const std::string& source, const std::string& name) {
        Messages m;
        rt.run_void(session::run_copy(env(), local(source), name, m.sink()), 5s);
        return m.texts();
    }
};

}  // namespace

TEST_F(Copy, ChunksProgressAndVerify) {
    // One byte more than a 131072-byte chunk: the second chunk carries a single byte, and the
    // first progress message reads 131072 / 131073 = 99.99923... percent.
    const std::string data = pattern(131073, 11);
    put("a.bin", data);
    auto k = peer.knobs();
    k.md5_upper = true;
    peer.set_knobs(k);
    EXPECT_EQ(copy("a.bin", "remote.bin"),
              (std::vector<std::string>{
                  R"({"copied":131072,"length":131073,"percent":99.9992370663676,"status":"copy in progress"})",
                  R"({"copied":131073,"length":131073,"percent":100.0,"status":"copy in progress"})",
                  R"({"status":"MD5 verify"})", R"({"status":"complete"})"}));
    EXPECT_EQ(peer.files()["remote.bin"], data);
    EXPECT_FALSE(session::transfer_guard().copy_busy());
}

TEST_F(Copy, EmptyFileAndMd5Difference) {
    put("empty", "");
    EXPECT_EQ(copy("empty", "e"), (std::vector<std::string>{R"({"status":"MD5 verify"})", R"({"status":"complete"})"}));
    // An empty file has no chunk and so no progress message, but the create request must still go
    // out or the file would not exist on the server.
    EXPECT_EQ(peer.count(tp::kFileCreate), 1);
    EXPECT_EQ(peer.count(tp::kFileWrite), 0);

    put("x", "xyz");
    peer.set_intercept([](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
        if (r.param_id != tp::kFileMd5) return std::nullopt;
        return tp::string_reply(tp::kFileMd5, std::string(32, '0'));
    });
    EXPECT_EQ(copy("x", "x").back(), R"({"status":"MD5 Error"})");
}

TEST_F(Copy, Failures) {
    put("a", "abc");
    // A name of exactly 255 bytes goes through.
    EXPECT_EQ(copy("a", std::string(255, 'n')).back(), R"({"status":"complete"})");
    struct Case {
        const char* name;
        std::string source, remote;
        tp::TransferPeer::Intercept intercept;
        std::string message;
        // Create requests expected from this case alone: 0 where the copy must fail before it asks
        // the server for anything.
        int creates;
    } cases[] = {
        {"missing source", "nothing", "r", nullptr, "file not found", 0},
        {"256-byte name", "a", std::string(256, 'n'), nullptr,
         "VYRCopyFile: remote name longer than 255 bytes: " + std::string(256, 'n'), 0},
        {"chunk refused with info", "a", "r",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kFileWrite) return std::nullopt;
             return tp::string_reply(tp::kFileWrite, R"({"err":"3","info":"read-only"})");
         },
         "read-only", 1},
        {"chunk refused without info", "a", "r",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kFileWrite) return std::nullopt;
             // With info empty there is nothing to quote, so the whole reply becomes the message.
             return tp::string_reply(tp::kFileWrite, R"({"err":"3","info":""})");
         },
         R"({"err":"3","info":""})", 1},
        // Last: the unanswered request's place in the reply queue takes the next create reply.
        {"create never answered", "a", "r",
         [](const kelvo_fake::Received& r) -> std::optional<tp::Bytes> {
             if (r.param_id != tp::kFileCreate) return std::nullopt;
             return tp::Bytes{};
         },
         "timed out after " + limit_text(transfer_timings().file_request), 1},
    };
    for (auto& c : cases) {
        peer.set_intercept(c.intercept);
        // The count runs on through the test and already includes the 255-byte name above, so each
        // case is measured as a difference.
        const int creates = peer.count(tp::kFileCreate);
        auto msgs = copy(c.source, c.remote);
        ASSERT_EQ(msgs.size(), 1u) << c.name;
        nlohmann::ordered_json want;
        want["message"] = c.message;
        want["status"] = "error";
        EXPECT_EQ(msgs[0], want.dump()) << c.name;
        EXPECT_EQ(peer.count(tp::kFileCreate) - creates, c.creates) << c.name;
        EXPECT_FALSE(session::transfer_guard().copy_busy()) << c.name;
    }
}

TEST_F(Copy, SecondCopyWhileOneRunsIsBusy) {
    put("a", pattern(3 * 131072, 12));
    auto gate = std::make_shared<std::promise<void>>();
    auto released = gate->get_future().share();
    auto k = peer.knobs();
    // Holds the first copy inside a chunk until the gate opens. The wait is bounded so that a
    // failed assertion cannot leave the fake blocked for good.
    k.on_chunk = [released] { released.wait_for(kelvo_test::scaled(3s)); };
    peer.set_knobs(k);
    Messages first;
    auto running = rt.start(session::run_copy(env(), local("a"), "one", first.sink()));
    while (peer.count(tp::kFileWrite) == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(session::transfer_guard().copy_busy());
    EXPECT_EQ(copy("a", "two"), std::vector<std::string>{R"({"message":"busy","status":"busy"})"});
    EXPECT_TRUE(session::transfer_guard().copy_busy());  // the refused call leaves the flag to the running copy
    gate->set_value();
    ASSERT_EQ(running.wait_for(kelvo_test::scaled(5s)), std::future_status::ready);
    EXPECT_EQ(first.texts().back(), R"({"status":"complete"})");
    EXPECT_FALSE(session::transfer_guard().copy_busy());
    // The refused copy must not have created its file either.
    EXPECT_EQ(peer.files().count("two"), 0u);
}

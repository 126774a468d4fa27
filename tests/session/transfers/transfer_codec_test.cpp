/*
 * Checks the building blocks of the transfers without a server: the JSON of progress ticks and the
 * channel that thins them out, percentages, MD5 digests and their comparison, chunk payloads and
 * frames, environment flags and per-instance paths. Most tests walk a table of inputs with the
 * exact result expected, so a change in key order, rounding or trimming shows up here first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "roots/roots.hpp"
#include "session/transfers/chunk_codec.hpp"
#include "session/transfers/instance_path.hpp"
#include "session/transfers/transfer_replies.hpp"
#include "session/transfers/transfer_support.hpp"
#include "session/transfers/transfer_tick.hpp"
#include "support/log_capture.hpp"

using namespace session;

// The percentage is a string and GetError a number, and the key order is part of the expected
// text. A cancel ends the transfer with GetError 0, which sets it apart from an error.
TEST(TransferTick, SerialisesInRecordOrder) {
    struct Case {
        TransferTick tick;
        const char* json;
    } cases[] = {
        {tick_progress(7), R"({"GetPercentage":"7","IsEnd":"false","GetError":0,"GetInfo":""})"},
        {tick_done("ok"), R"({"GetPercentage":"100","IsEnd":"true","GetError":0,"GetInfo":"ok","status":"ok"})"},
        {tick_error("bad \"x\""),
         R"({"GetPercentage":"0","IsEnd":"true","GetError":1,"GetInfo":"bad \"x\"","status":"error"})"},
        {tick_canceled(),
         R"({"GetPercentage":"0","IsEnd":"true","GetError":0,"GetInfo":"Upload canceled","status":"canceled"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.tick.to_json(), c.json);
    auto t = tick_done("ok");
    // The logic key is appended after status, and is left out altogether while it is unset, as the
    // cases above show.
    t.logic = std::string(logic_state_text(LogicState::off));
    EXPECT_EQ(t.to_json(), R"({"GetPercentage":"100","IsEnd":"true","GetError":0,"GetInfo":"ok","status":"ok","logic":"off"})");
    // Peer text that is not UTF-8 still makes a message.
    EXPECT_NE(tick_error("bad \xff").to_json().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(TransferTick, ChannelDropsRepeatsButNotFirstOrFinalAndWarnsWhenClosed) {
    std::vector<std::string> sent;
    bool open = true;
    // The sink's return value tells the channel whether the receiver is still there; the test
    // flips it through the captured flag.
    TickChannel ch([&](std::string t) {
        sent.push_back(t);
        return open;
    });
    send_tick(ch, tick_progress(0));
    send_tick(ch, tick_progress(0));
    send_tick(ch, tick_progress(5));
    send_tick(ch, tick_progress(5));
    send_tick(ch, tick_done("ok"));
    // Five sends give three messages: the first 0, the 5 and the final tick. The second 0 and the
    // second 5 are repeats.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back(), tick_done("ok").to_json());

    test_support::LogCapture logs;
    open = false;
    send_tick(ch, tick_error("x"));
    EXPECT_EQ(logs.count("transfer: progress channel closed: "), 1u);
    EXPECT_EQ(logs.count("quorvel_manager_lib::vyr::transfer"), 1u);
}

TEST(TransferTick, RunningPercent) {
    // A total of zero must not be divided by.
    EXPECT_EQ(running_percent(10, 0), 0u);
    // A finished count still gives 99, because 100 is kept for the final tick.
    EXPECT_EQ(running_percent(1000, 1000), 99u);
    EXPECT_EQ(running_percent(999, 1000), 99u);
    EXPECT_EQ(running_percent(500, 1000), 50u);
    // Half of the largest value times 100 does not fit in 64 bits. It sticks at the maximum, and
    // maximum / maximum gives 1 instead of the true 49.
    EXPECT_EQ(running_percent(~0ull / 2, ~0ull), 1u);     // saturated, then divided
}

TEST(TransferTick, QuoteCutKeepsCharacters) {
    EXPECT_EQ(quote_cut("short"), "short");
    std::string long_ascii(300, 'a');
    // The limit of 256 counts bytes, not characters. In the next case the two-byte character
    // occupies bytes 255 and 256, so the cut moves back to 255.
    EXPECT_EQ(quote_cut(long_ascii).size(), 256u);
    std::string multi = std::string(255, 'a') + "\xC3\xA9" + "zzz";  // é straddles the cut
    EXPECT_EQ(quote_cut(multi), std::string(255, 'a'));
}

TEST(ChunkCodec, Md5) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    Md5Stream s;
    s.update("a");
    s.update("bc");
    EXPECT_EQ(s.hex(), md5_hex("abc"));
    // Reading the digest resets the stream, so a caller that needs the value twice has to keep it.
    EXPECT_EQ(s.hex(), md5_hex(""));  // starts over
}

TEST(ChunkCodec, Md5ReplyMatches) {
    // The second argument is the local digest in lower case; the reply may differ from it in
    // letter case and surrounding white space, but not in length.
    const std::string m = md5_hex("abc");
    std::string caps = m;
    for (char& c : caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string reply;
        bool want;
    } cases[] = {
        {m, true},
        {caps + "\n", true},
        {" \t" + m + "\r\n", true},
        // White space is Unicode white space: no-break and ideographic spaces go too.
        {"\u00a0" + m + "\u3000", true},
        {m.substr(1), false},
        {m + "0", false},
        {md5_hex("abd"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_reply_matches(c.reply, m), c.want) << c.reply;
}

TEST(ChunkCodec, ChunkPayload) {
    auto v = chunk_payload(".pokayoka", "DATA");
    const auto* b = v.get<kelvo::Value::Binary>();
    ASSERT_NE(b, nullptr);
    std::string s(b->v.begin(), b->v.end());
    // The name goes first, behind one byte with its length: 9 for .pokayoka. The data follows
    // without a length of its own.
    EXPECT_EQ(s, std::string("\x09.pokayokaDATA"));
    std::string name255(255, 'n');
    auto w = chunk_payload(name255, "");
    // 255 is the largest name length that one byte can hold, and with no data the payload is 1 +
    // 255 = 256 bytes.
    EXPECT_EQ(w.get<kelvo::Value::Binary>()->v.size(), 256u);
    EXPECT_EQ(w.get<kelvo::Value::Binary>()->v[0], 255);
}

TEST(ChunkCodec, ChunkFrameIsTheFrameOfTheChunkPayload) {
    // Small, empty, a full 255-byte name, and past the size where frame buffers are recycled.
    std::string big(524288 + 3, 'x');
    // A period of 251 does not divide any power of two, so a block copied to the wrong
    // power-of-two offset would not match by chance.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    const std::string name255(255, 'n');
    for (auto [name, data] : {std::pair<std::string_view, std::string_view>{".pokayoka", "DATA"},
                              {".pokayoka", ""}, {name255, "x"}, {".pokayoka", big}}) {
        // The directly built frame must equal, byte for byte, the one made by way of a payload
        // value.
        auto want = frame_bytes(kelvo::Scope::Write, 0xF1234, chunk_payload(name, data));
        EXPECT_EQ(chunk_frame(kelvo::Scope::Write, 0xF1234, name, data), want) << data.size();
    }
}

// Surrounding white space and letter case are ignored. A value that is unset, empty or not a known
// word such as 2 gives the fallback, and false if there is none.
TEST(ChunkCodec, EnvFlag) {
    const char* name = "QM_TEST_ENV_FLAG";
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<bool> fallback;
        bool want;
    } cases[] = {
        {" Yes ", false, true}, {"OFF", true, false}, {"1", std::nullopt, true}, {"false", true, false},
        {"2", true, true},      {"", true, true},     {"", std::nullopt, false}, {nullptr, std::nullopt, false},
        {nullptr, true, true},  {"\xff", true, true}, {"on\n", false, true}, {"\u3000yes\u00a0", false, true},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv(name, c.value, 1);
        else ::unsetenv(name);
        EXPECT_EQ(env_flag(name, c.fallback), c.want) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(name);
}

TEST(Texts, InstancePathText) {
    roots::Roots first;
    first.data = first.instance = "/d";
    // The first instance lives in the data folder itself, so its paths stay as they are; the third
    // has its own folder below it.
    roots::Roots third = first;
    third.instance = "/d/instances/2";
    third.instance_index = 2;
    EXPECT_EQ(instance_path_text(first, "/d/project/x.db"), "/d/project/x.db");
    // The path is normalised before it is matched: /d/./project/../project/x.db is
    // /d/project/x.db, which then moves below the instance folder.
    EXPECT_EQ(instance_path_text(third, "/d/./project/../project/x.db"), "/d/instances/2/project/x.db");
    EXPECT_EQ(instance_path_text(third, "/d/temp_upload.vyr"), "/d/instances/2/temp_upload.vyr");
    // A path in the data folder that does not belong to an instance is not moved.
    EXPECT_EQ(instance_path_text(third, "/d/other/x"), "/d/other/x");
    EXPECT_EQ(instance_path_text(third, "/d/project/\xFF.db"), "/d/instances/2/project/\xEF\xBF\xBD.db");
    EXPECT_EQ(instance_path_text(first, "/e/\xC3"), "/e/\xEF\xBF\xBD");
}

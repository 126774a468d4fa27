/*
 * Checks how the text of a UDP discovery reply becomes a device record, and how that record is
 * written as JSON. The text tests start from a string already decoded; the datagram test starts
 * one step earlier, with raw bytes that may be too long or not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/discovery/discovery_reply.hpp"

namespace {

using session::DiscoveredDevice;
using session::parse_discovery_reply;
using namespace std::string_literals;

const std::string kTag = "vyr-kore-wa-desu";

// The text is trimmed, must begin with the tag, and is then split at the first three bars. A field
// with no bar before it is "?", while one that is present but blank stays "": "||" gives two empty
// fields and a name of "?".
TEST(DiscoveryReply, Fields) {
    struct Case {
        std::string text;
        bool reply;
        std::string type, serial, name, raw;
    };
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
    // Whatever follows the tag up to the first bar is dropped, so "...desuX|A|B|C" still counts.
    // Later bars belong to the name, as in "C|D".
    const Case cases[] = {
        {kTag + "|A|B|C", true, "A", "B", "C", kTag + "|A|B|C"},
        {kTag + "|A|B", true, "A", "B", "?", kTag + "|A|B"},
        {kTag + "|A|B|", true, "A", "B", "", kTag + "|A|B|"},
        {kTag + "|A|B|C|D", true, "A", "B", "C|D", kTag + "|A|B|C|D"},
        {kTag, true, "?", "?", "?", kTag},
        {kTag + "|A", true, "A", "?", "?", kTag + "|A"},
        {kTag + "||", true, "", "", "?", kTag + "||"},
        {kTag + "X|A|B|C", true, "A", "B", "C", kTag + "X|A|B|C"},
        // White space at both ends, Unicode blanks included, is not part of the reply.
        {"  " + kTag + "|A|B|C\r\n", true, "A", "B", "C", kTag + "|A|B|C"},
        {"\t" + nbsp + kTag + "|A|B| C " + ideographic, true, "A", "B", " C", kTag + "|A|B| C"},
        // Not replies: short, another tag, the program's own probe, a tag cut short.
        {"", false, "", "", "", ""},
        {"   \r\n", false, "", "", "", ""},
        {"vyr-wa-doko-desu-ka", false, "", "", "", ""},
        {"vyr-kore-wa-des|A|B|C", false, "", "", "", ""},
        {"xvyr-kore-wa-desu|A|B|C", false, "", "", "", ""},
        {"VYR-KORE-WA-DESU|A|B|C", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto got = parse_discovery_reply("10.1.2.3", c.text);
        ASSERT_EQ(got.has_value(), c.reply) << c.text;
        if (!got) continue;
        EXPECT_EQ(*got, (DiscoveredDevice{"10.1.2.3", c.type, c.serial, c.name, c.raw})) << c.text;
    }
}

TEST(DiscoveryReply, DatagramBytes) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // Invalid UTF-8 is replaced, never refused.
    auto bad = session::parse_reply_datagram("1.2.3.4", kTag + "|T\xFF|S|N\xC3");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->type, "T" + R);
    EXPECT_EQ(bad->name, "N" + R);

    // A datagram is read from its first 2048 bytes only.
    std::string head = kTag + "|T|S|";
    // The head is 21 bytes, so 2027 letters fill the 2048 exactly and "TAIL" is the part that must
    // vanish.
    std::string name(2048 - head.size(), 'n');
    auto cut = session::parse_reply_datagram("1.2.3.4", head + name + "TAIL");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->name, name);
    EXPECT_EQ(cut->raw.size(), 2048u);
}

TEST(DiscoveryReply, JsonKeepsFieldOrderAndEscapes) {
    DiscoveredDevice d{"127.0.0.9", "z\"type", "a\\serial", "n\u00e9\n", "raw\x01"};
    EXPECT_EQ(session::device_json_text(d),
              R"({"ip":"127.0.0.9","type":"z\"type","serial":"a\\serial","name":"n)"
              "\u00e9"
              R"(\n","raw":"raw\u0001"})");
}

}  // namespace

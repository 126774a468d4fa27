/*
 * Runs tables of literal inputs through the parsing and classifying functions behind registry
 * discovery. Registry JSON becomes a list of address and licence pairs, or an error text that says
 * where the reply broke. Further tables check which entry texts count as IP addresses, which
 * addresses are left unprobed and why, and how a device's page yields a skin and a name. The last
 * test joins a registry entry with an optional page and an optional UDP reply into the record for
 * that device.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/discovery/device_registry.hpp"
#include "session/discovery/registry_probe.hpp"
#include "session/discovery/server_info.hpp"

namespace {

using session::CloudRegistryDevice;
using Devices = std::vector<CloudRegistryDevice>;

// A missing `devices` member reads as an empty list, so `{}` and `{"devices":[]}` give the same
// result. White space around the document is allowed, but any other trailing text is refused in
// the next test.
TEST(RegistryReply, Accepted) {
    struct Case {
        std::string text;
        Devices want;
    };
    const Case cases[] = {
        {R"({"devices":[{"ip":"10.0.0.1","license":"L1"},{"ip":"10.0.0.2","license":"L2"}]})",
         {{"10.0.0.1", "L1"}, {"10.0.0.2", "L2"}}},
        {R"({})", {}},
        {R"({"devices":[]})", {}},
        {"  \n{\"devices\":[]}\r\n\t ", {}},
        // Other members are ignored, repeated or not, at every level.
        {R"({"count":2,"count":3,"devices":[{"ip":"::1","license":"","model":{"ip":1,"ip":2},"x":1,"x":2}],)"
         R"("more":{"devices":5,"devices":6}})",
         {{"::1", ""}}},
        // A non-IP entry is still read here; the road skips it.
        {R"({"devices":[{"license":"L","ip":"example.org"}]})", {{"example.org", "L"}}},
    };
    for (const auto& c : cases) {
        auto got = session::parse_registry_reply(c.text);
        // gtest evaluates the streamed text only on failure, so error() is not called on a result
        // that holds a value. ASSERT also leaves the test before *got could be read without one.
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// One bad entry refuses the whole reply: in the second row devices[0] is complete, yet the
// repeated `ip` in devices[1] fails the call. A repeated member is an error even when both values
// agree, as with `license` "a" twice.
TEST(RegistryReply, Refused) {
    struct Case {
        std::string text, error_part;
    };
    // The \xFF row is an ordinary literal because a raw string would keep the escape as four
    // characters instead of one byte that is invalid UTF-8.
    const Case cases[] = {
        {R"({"devices":[],"devices":[]})", "duplicate member `devices`"},
        {R"({"devices":[{"ip":"1.1.1.1","license":"a"},{"ip":"1.1.1.2","ip":"1.1.1.3","license":"b"}]})",
         "devices[1]: duplicate member `ip`"},
        {R"({"devices":[{"ip":"1.1.1.1","license":"a","license":"a"}]})", "devices[0]: duplicate member `license`"},
        {R"({"devices":[{"ip":"1.1.1.1"}]})", "devices[0]: missing member `license`"},
        {R"({"devices":[{"license":"x"}]})", "devices[0]: missing member `ip`"},
        {R"({"devices":[{"ip":17,"license":"x"}]})", "devices[0]: member `ip` is number, expected a string"},
        {R"({"devices":[{"ip":"1.1.1.1","license":null}]})", "member `license` is null"},
        {R"({"devices":{"ip":"1.1.1.1"}})", "member `devices` is object, expected an array"},
        {R"({"devices":null})", "member `devices` is null"},
        {R"({"devices":["1.1.1.1"]})", "devices[0] is string, expected an object"},
        {R"([])", "the reply is array"},
        {R"({"devices":[]} x)", "parse error"},
        {R"({"devices":[]}{})", "parse error"},
        {R"({"devices":[],})", "parse error"},
        {"", "parse error"},
        {"{\"devices\":[{\"ip\":\"1.1.1.1\",\"license\":\"\xFF\"}]}", "parse error"},
    };
    for (const auto& c : cases) {
        auto got = session::parse_registry_reply(c.text);
        ASSERT_FALSE(got) << c.text;
        // Matching a part of the error leaves the parser's own position details free to vary.
        EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.text << " -> " << got.error();
    }
}

// Only a bare address passes: a port, a path, brackets, a zone id or a leading blank each make the
// text something else.
TEST(RegistryReply, IpLiterals) {
    struct Case {
        std::string text;
        bool ip;
        std::string host;
    };
    const Case cases[] = {
        {"192.168.1.20", true, "192.168.1.20"},
        {"::1", true, "[::1]"},
        {"fe80::1:2", true, "[fe80::1:2]"},
        {"example.org", false, ""},
        {"1.2.3.4/evil", false, ""},
        {"1.2.3.4:80", false, ""},
        {"1.2.3", false, ""},
        {"01.2.3.4x", false, ""},
        {"[::1]", false, ""},
        {"fe80::1%eth0", false, ""},
        {" 1.2.3.4", false, ""},
        {std::string("1.2.3.4\0", 8), false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session::is_ip_literal(c.text), c.ip) << c.text;
        if (c.ip) {
            // An IPv6 address needs brackets in a URL, where its colons would otherwise run into
            // the port separator.
            EXPECT_EQ(session::url_host(c.text), c.host);
        }
    }
}

TEST(RegistryReply, UnprobedScopes) {
    const std::vector<uint32_t> broadcasts = {0xC0A801FFu};   // 192.168.1.255
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "loopback"},        {"127.255.0.9", "loopback"},     {"::1", "loopback"},
        {"::ffff:127.0.0.1", "loopback"}, {"::127.0.0.2", "loopback"},     {"0.0.0.0", "unspecified"},
        {"0.9.9.9", "unspecified"},       {"::", "unspecified"},           {"::ffff:0.0.0.0", "unspecified"},
        {"224.0.0.1", "multicast"},       {"239.255.255.250", "multicast"}, {"ff02::1", "multicast"},
        {"::ffff:226.0.0.1", "multicast"}, {"255.255.255.255", "broadcast"}, {"192.168.1.255", "broadcast"},
        {"169.254.1.1", "link-local"},    {"fe80::1", "link-local"},       {"::ffff:169.254.9.9", "link-local"},
        {"192.168.1.20", ""},             {"192.168.2.255", ""},           {"10.0.0.1", ""},
        {"169.253.1.1", ""},              {"223.255.255.255", ""},         {"240.0.0.1", ""},
        {"2001:db8::1", ""},              {"::ffff:192.168.1.20", ""},     {"fec0::1", ""},
        {"host.example", ""},
    };
    // No scope comes back as an empty optional, which the tables write as "".
    for (const auto& [ip, scope] : cases)
        EXPECT_EQ(session::unprobed_scope(ip, broadcasts).value_or(""), scope) << ip;
}

TEST(ServerInfo, Table) {
    struct Case {
        std::string text;
        bool some;
        std::string skin, name;
    };
    const Case cases[] = {
        {R"({"quorvel_config":{"skin":"Pro","name":"Living room"}})", true, "Pro", "Living room"},
        {R"({"quorvel_config":{"skin":"  X \t","name":"\u00a0N "},"other":1})", true, "X", "N"},
        {R"({"quorvel_config":{"skin":"X"}})", true, "X", "No Name"},
        {R"({"quorvel_config":{"skin":"X","name":"   "}})", true, "X", "No Name"},
        {R"({"quorvel_config":{"skin":"X","name":5}})", true, "X", "No Name"},
        {R"({"quorvel_config":{"skin":"   "}})", false, "", ""},
        {R"({"quorvel_config":{"skin":3,"name":"N"}})", false, "", ""},
        {R"({"quorvel_config":{"name":"N"}})", false, "", ""},
        {R"({"quorvel_config":"X"})", false, "", ""},
        {R"({"skin":"X"})", false, "", ""},
        {R"(["X"])", false, "", ""},
        {"<html>not json</html>", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto got = session::parse_server_info(c.text);
        ASSERT_EQ(got.has_value(), c.some) << c.text;
        if (got) {
            EXPECT_EQ(*got, (session::ServerInfo{c.skin, c.name})) << c.text;
        }
    }
}

TEST(RegistryRecord, TypeAndNameSources) {
    using session::DiscoveredDevice;
    const CloudRegistryDevice entry{"10.0.0.7", "LIC-7"};
    // Its serial differs from the licence and its name holds a bar, so a wrong source or a split
    // name would show in the result.
    const DiscoveredDevice reply{"10.0.0.7", "UdpType", "UdpSerial", "Udp|Name", "vyr-kore-wa-desu|UdpType|UdpSerial|Udp|Name"};
    struct Case {
        std::optional<session::ServerInfo> info;
        std::optional<DiscoveredDevice> reply;
        std::string type, name;
    };
    const Case cases[] = {
        {session::ServerInfo{"Skin", "Page"}, reply, "Skin", "Page"},   // the page wins over the reply
        {std::nullopt, reply, "UdpType", "Udp|Name"},
        {session::ServerInfo{"Skin", "No Name"}, std::nullopt, "Skin", "No Name"},
        {std::nullopt, std::nullopt, "?", "?"},
    };
    for (const auto& c : cases) {
        // raw is composed from the chosen fields, not copied from the reply: the first row gives
        // "vyr-kore-wa-desu|Skin|LIC-7|Page".
        auto got = session::registry_record(entry, c.info, c.reply);
        // The serial is always the licence, never a serial from a reply.
        EXPECT_EQ(got, (DiscoveredDevice{"10.0.0.7", c.type, "LIC-7", c.name,
                                          "vyr-kore-wa-desu|" + c.type + "|LIC-7|" + c.name}));
    }
}

}  // namespace

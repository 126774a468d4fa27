/*
 * Pins down which plug-in commands a page may call, judged by command name, page label and the
 * own-page flag, and which JSON values parse as a channel reference.
 */
#include <gtest/gtest.h>

#include "host/acl.hpp"
#include "host/channel.hpp"

// The exact count means that adding or removing a permitted command must also change this number.
TEST(Capability, NinetyThreeCommandsInMainForOwnPagesOnly) {
    EXPECT_EQ(host::capability_size(), 93u);
    EXPECT_TRUE(host::check_plugin_command("plugin:event|listen", "main", true));
    EXPECT_TRUE(host::check_plugin_command("plugin:window|is_maximized", "main", true));
    EXPECT_TRUE(host::check_plugin_command("plugin:dialog|message", "main", true));
    struct Refused {
        const char* cmd;
        const char* label;
        bool own;
    };
    // The first three commands are refused even to the own "main" page; the rest vary label or
    // flag on an accepted command, "Main" showing that case matters.
    for (auto r : {Refused{"plugin:window|set_title", "main", true}, Refused{"plugin:dialog|open", "main", true},
                   Refused{"plugin:opener|open_url", "main", true}, Refused{"plugin:event|listen", "app-1", true},
                   Refused{"plugin:event|listen", "main", false}, Refused{"plugin:event|listen", "Main", true}}) {
        auto res = host::check_plugin_command(r.cmd, r.label, r.own);
        ASSERT_FALSE(res) << r.cmd << " " << r.label;
        EXPECT_EQ(res.error(), std::string("Command ") + r.cmd + " not allowed by ACL");
    }
}

// The 21-digit id exceeds 64 bits and must fail, not wrap.
TEST(ChannelRef, Parse) {
    EXPECT_EQ(host::parse_channel_ref("__CHANNEL__:7").value(), 7u);
    for (const nlohmann::json& bad : {nlohmann::json("__CHANNEL__:"), nlohmann::json("__CHANNEL__:x1"),
                                      nlohmann::json("__channel__:1"), nlohmann::json(7), nlohmann::json(nullptr),
                                      nlohmann::json("__CHANNEL__:123456789012345678901")})
        EXPECT_FALSE(host::parse_channel_ref(bad)) << bad.dump();
}

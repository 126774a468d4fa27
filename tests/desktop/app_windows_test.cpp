/*
 * Checks the pure helpers behind application windows: the label made from a kind, the window's
 * size and scale, and the addresses put into it. They are called directly with literal input, so
 * no window or display is needed. The address checks cover two stages: the requested text is first
 * parsed to a normal form or an error, and a web address is then wrapped in the address of the
 * frame page.
 */
#include <gtest/gtest.h>

#include "desktop/app_windows.hpp"

// Letters keep their case and digits stay; spaces, punctuation and the two bytes of a non-ASCII
// letter are dropped. Different kinds can therefore share a label, as "docs 1!" and the third case
// do, and a kind with nothing left gives the bare prefix.
TEST(AppWindow, Labels) {
    struct Case {
        const char* kind;
        const char* label;
    };
    for (auto c : {Case{"Docs1", "app-window-Docs1"}, Case{"docs 1!", "app-window-docs1"}, Case{"d-o_c\xC3\xA9s1", "app-window-docs1"},
                   Case{"?!. ", "app-window-"}})
        EXPECT_EQ(desktop::app_window_label(c.kind), c.label) << c.kind;
}

TEST(AppWindow, SizesAndScale) {
    EXPECT_EQ(desktop::app_window_extent(100, 1200), 200);
    EXPECT_EQ(desktop::app_window_extent(-5, 1200), 200);
    EXPECT_EQ(desktop::app_window_extent(1e9, 1200), 10000);
    // A missing size takes the default given as the second argument.
    EXPECT_EQ(desktop::app_window_extent(std::nullopt, 860), 860);
    EXPECT_EQ(desktop::app_window_extent(640.5, 860), 640.5);
    EXPECT_DOUBLE_EQ(desktop::app_window_scale_for(host::WorkArea{0, 0, 1920, 1040, 1}, 1200, 860), 1.0);
    // The height decides here: 640 is 80 less than the area's 720, and 640 / 860 is about 0.74.
    EXPECT_DOUBLE_EQ(desktop::app_window_scale_for(host::WorkArea{0, 0, 1280, 720, 1}, 1200, 860), 640.0 / 860);
    // 0.25 acts as a floor: fitting 860 into a height of 200 would need about 0.23.
    EXPECT_DOUBLE_EQ(desktop::app_window_scale_for(host::WorkArea{0, 0, 300, 200, 2}, 1200, 860), 0.25);
    EXPECT_DOUBLE_EQ(desktop::app_window_scale_for(std::nullopt, 5000, 5000), 1.0);
}

TEST(AppWindow, Urls) {
    EXPECT_EQ(desktop::parse_app_window_url("HTTPS://Example.test/a?b=1").value(), "https://example.test/a?b=1");
    EXPECT_EQ(desktop::parse_app_window_url("ftp://x.test/f").error(), "openAppWindow: not a web URL: ftp://x.test/f");
    EXPECT_EQ(desktop::parse_app_window_url("file:///etc/passwd").error(), "openAppWindow: not a web URL: file:///etc/passwd");
    // Written as a browser's parser writes them; addresses of other kinds are refused as not web ones.
    struct Case {
        const char* text;
        std::string want;
    };
    for (const auto& c : {Case{"  https://x.test/a b?q=a b&r='1'#f g\n", "https://x.test/a%20b?q=a%20b&r=%271%27#f%20g"},
                          Case{"http://x.test:80/\xC3\xA9", "http://x.test/%C3%A9"},
                          Case{"https://x.test:443", "https://x.test/"},
                          Case{"http://x.test:8080/p", "http://x.test:8080/p"},
                          Case{"http://\xE4\xBE\x8B.test/", "http://xn--fsq.test/"},
                          Case{"https://x.test/a%20b\\c", "https://x.test/a%20b/c"},
                          Case{"JavaScript:alert(1)", "openAppWindow: not a web URL: javascript:alert(1)"},
                          Case{"mailto:a@b.test", "openAppWindow: not a web URL: mailto:a@b.test"},
                          Case{"about:blank", "openAppWindow: not a web URL: about:blank"}}) {
        // The field want holds the address on success and the error text on refusal.
        auto r = desktop::parse_app_window_url(c.text);
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.text;
    }
    auto rel = desktop::parse_app_window_url("/relative");
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().starts_with("openAppWindow: ")) << rel.error();
    // The address is form-encoded, so its own "&" becomes %26 and cannot start a second parameter
    // of the frame page; a space becomes "+".
    EXPECT_EQ(desktop::frame_page_url("app://localhost/", "https://x.test/a b?c=1&d").value(),
              "app://localhost/components/web/frame.html?url=https%3A%2F%2Fx.test%2Fa+b%3Fc%3D1%26d");
    // The frame page is resolved against the folder of the base address; the base's file name,
    // query and fragment are dropped.
    EXPECT_EQ(desktop::frame_page_url("app://localhost/sub/index.html?q=1#f", "http://h/").value(),
              "app://localhost/sub/components/web/frame.html?url=http%3A%2F%2Fh%2F");
}

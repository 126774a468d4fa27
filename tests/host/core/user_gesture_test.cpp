#include <gtest/gtest.h>

#include "host/core/user_gesture.hpp"

using host::UserGesture;
using namespace std::chrono_literals;

TEST(UserGesture, OneInputOneClaim) {
    const auto t = UserGesture::Clock::now();
    UserGesture g;
    EXPECT_FALSE(g.claim());   // no input yet
    g.pressed(t);
    g.released(t + 10ms);
    EXPECT_TRUE(g.claim());
    EXPECT_FALSE(g.claim());
    // A release after the gesture was spent does not bring it back.
    g.released(t + 20ms);
    EXPECT_FALSE(g.claim_recent(t + 30ms, 1s));
    g.pressed(t + 40ms);
    EXPECT_TRUE(g.claim());
}

TEST(UserGesture, RecentClaimsCountFromTheLastInput) {
    const auto t = UserGesture::Clock::now();
    struct Case {
        std::chrono::milliseconds release, at;
        bool claimed;
    };
    for (const auto& c : {Case{0ms, 500ms, true}, Case{0ms, 1500ms, false},
                          // A long press: the click comes with the release.
                          Case{3000ms, 3500ms, true}}) {
        UserGesture g;
        g.pressed(t);
        if (c.release > 0ms) g.released(t + c.release);
        EXPECT_EQ(g.claim_recent(t + c.at, 1s), c.claimed) << c.release.count() << " " << c.at.count();
        EXPECT_FALSE(g.claim_recent(t + c.at, 1s));
    }
}

// The router alone: several subscribers of one id, a subscriber that has gone, and frames of another link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session/core/router.hpp"

using namespace session;
using kelvo::detail::ChanStatus;

namespace {

kelvo::Frame frame_of(std::uint32_t id, std::int32_t v) {
    auto f = kelvo::Frame::make(kelvo::Scope::Response);
    f.set_param_id(id);
    return std::move(f).with_value(kelvo::Value::Int{v});
}

}  // namespace

TEST(Router, EveryMatchingSubscriberGetsTheWholeFrame) {
    int events = 0;
    detail::Router router([&](std::string_view, const nlohmann::json&) { ++events; });
    router.link_up(3);
    auto [a_tx, a] = kelvo::detail::make_channel<Bytes>(16);
    auto [b_tx, b] = kelvo::detail::make_channel<Bytes>(16);
    auto [c_tx, c] = kelvo::detail::make_channel<Bytes>(16);
    auto [gone_tx, gone] = kelvo::detail::make_channel<Bytes>(16);
    router.add_subscriber({7}, std::move(a_tx));
    router.add_subscriber({8}, std::move(b_tx));
    router.add_subscriber({7, 9}, std::move(c_tx));
    router.add_subscriber({7}, std::move(gone_tx));
    gone.reset();
    auto [w_tx, w] = kelvo::detail::make_channel<detail::ReplyResult>(1);
    router.add_waiter(7, 1, std::move(w_tx));

    const auto want = frame_of(7, 5);
    auto expected = Bytes(want.bytes().begin(), want.bytes().end());
    router.route(frame_of(7, 5), 3);
    EXPECT_EQ(a.try_receive().item, expected);
    EXPECT_EQ(c.try_receive().item, expected);
    EXPECT_EQ(b.try_receive().status, ChanStatus::Empty);
    EXPECT_EQ(router.subscribers(), 3u);  // the one whose receiver went is dropped
    EXPECT_EQ(w.try_receive().status, ChanStatus::Empty);  // a subscribed id never answers a request
    EXPECT_EQ(events, 0);

    // A frame of an older link goes past subscribers and requests to the page.
    router.route(want, 2);
    EXPECT_EQ(a.try_receive().status, ChanStatus::Empty);
    EXPECT_EQ(events, 1);
    // The link is down: every subscriber and waiter goes.
    EXPECT_EQ(router.link_down("stream error"), "Connection State stream error");
    EXPECT_EQ(router.subscribers(), 0u);
    EXPECT_EQ(w.try_receive().item->error(), "disconnected: stream error");
}

TEST(Router, AnEventHoldsOneCopyOfItsValueWhenItLeaves) {
    // By the time the page's event is built from a large value, the frame that carried it is gone and the
    // value's text was moved, not copied, into the event.
    const std::string big(4 << 20, 'x');
    auto f = kelvo::Frame::make(kelvo::Scope::Write);
    f.set_param_id(4242);
    kelvo::Frame frame = std::move(f).with_value(kelvo::Value::String{big});
    bool frame_gone = false;
    std::size_t value_size = 0;
    detail::Router router([&](std::string_view name, const nlohmann::json& p) {
        EXPECT_EQ(name, "vyr://parameter");
        frame_gone = frame.bytes().empty();
        value_size = p.at("value").get_ref<const std::string&>().size();
    });
    router.link_up(1);
    router.route(std::move(frame), 1);
    EXPECT_TRUE(frame_gone);
    EXPECT_EQ(value_size, big.size());
}

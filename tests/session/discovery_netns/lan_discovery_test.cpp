/*
 * Runs the LAN search against fake servers on loopback addresses and checks which records reach
 * the sink, how long the search takes and what error it ends with. A test sets up its responders
 * first, then calls the fixture's blocking search, which passes the seen addresses and the
 * recording sink to the code under test and stores the elapsed time. Responders answer from their
 * own threads, so timings are checked as ranges. Routes and rules belong to the namespace that the
 * tests share, so a test that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "netns.hpp"
#include "session/discovery/lan_discovery.hpp"
#include "sink.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace netns;
using session::DiscoveryTimes;

// Shortened times keep the tests quick: a silent search ends after about 300 ms, with broadcasts
// 200 ms apart.
DiscoveryTimes scaled() {
    DiscoveryTimes t;
    t.quiet = 300ms;
    t.broadcast_every = 200ms;
    t.receive_wait = 10ms;
    return t;
}

const std::string kTag = "vyr-kore-wa-desu";

class LanDiscovery : public NetnsTest {
protected:
    // Blocks until the search ends. Only the search itself is timed, so sleeps in a test body
    // don't count towards `took`.
    std::expected<void, std::string> search(std::chrono::milliseconds timeout, const DiscoveryTimes& times = scaled()) {
        auto start = Clock::now();
        auto result = session::lan_discovery(timeout, seen, sink.sink(), times);
        took = Clock::now() - start;
        return result;
    }
    session::SeenAddresses seen;
    RecordingSink sink;
    Clock::duration took{};
};

// With the real times: a silent network ends the search 1.5 s after its start, with broadcasts at 0 and 1 s.
TEST_F(LanDiscovery, SilentNetworkRealTimes) {
    BroadcastWatcher watcher;
    // Its answer lacks the tag, so it must neither yield a record nor prolong the search; it is
    // here to count multicast probes.
    UdpResponder group_member("127.0.0.2", "not a reply");
    ASSERT_TRUE(search(5000ms, DiscoveryTimes{}));
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 1800ms);
    auto times = watcher.times();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 950ms);
    EXPECT_LE(times[1] - times[0], 1150ms);
    EXPECT_EQ(group_member.multicast_probes(), 1);
    EXPECT_TRUE(sink.texts().empty());
}

TEST_F(LanDiscovery, ZeroTimeoutSendsTheMulticastProbeOnly) {
    BroadcastWatcher watcher;
    UdpResponder server("127.0.0.2", kTag + "|T|S|N");
    ASSERT_TRUE(search(0ms));
    // The search returns at once, so the responder's thread needs time to pick up and count the
    // probe.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.multicast_probes(), 1);
    EXPECT_TRUE(watcher.times().empty());
    EXPECT_TRUE(sink.texts().empty());
    EXPECT_LT(took, 50ms);
}

TEST_F(LanDiscovery, RepliesBecomeRecordsOncePerAddress) {
    // With the 16-byte tag and "|T|S|" this makes a reply of 3021 bytes, beyond the 2048 that
    // `raw` is expected to keep.
    std::string big_name(3000, 'x');
    UdpResponder a("127.0.0.2", "  " + kTag + "|TypeA|SerA|Name A\r\n", 0ms, 3);   // repeats itself
    UdpResponder b("127.0.0.3", kTag + "|TypeB|SerB");
    UdpResponder c("127.0.0.4", "vyr-kore-wa-des|not|a|reply");
    UdpResponder d("127.0.0.5", kTag + "|T|S|" + big_name);
    // A second server answering for 127.0.0.2 (by broadcast) yields nothing new.
    BroadcastWatcher other("127.0.0.2", kTag + "|Other|O|other");
    ASSERT_TRUE(search(3000ms));
    auto records = sink.records();
    ASSERT_EQ(records.size(), 3u) << testing::PrintToString(sink.texts());
    std::map<std::string, nlohmann::ordered_json> by_ip;
    for (auto& r : records) by_ip[r["ip"]] = r;
    EXPECT_EQ(by_ip["127.0.0.2"].dump(),
              R"({"ip":"127.0.0.2","type":"TypeA","serial":"SerA","name":"Name A","raw":"vyr-kore-wa-desu|TypeA|SerA|Name A"})");
    // The reply ended after the serial, so the name falls back to "?".
    EXPECT_EQ(by_ip["127.0.0.3"]["name"], "?");
    EXPECT_EQ(by_ip["127.0.0.5"]["raw"].get<std::string>().size(), 2048u);
}

TEST_F(LanDiscovery, BroadcastRepliesAreRead) {
    // Answers broadcast probes only, and from a port the kernel picks rather than 17001.
    BroadcastWatcher server("127.0.0.9", kTag + "|B|S|by broadcast");
    ASSERT_TRUE(search(3000ms));
    EXPECT_EQ(sink.ips(), std::vector<std::string>{"127.0.0.9"});
}

// Each new address moves the end of the search to the quiet time after it, never past the end time.
TEST_F(LanDiscovery, NewRepliesExtendTheSearchUpToTheTimeout) {
    // The reply at 200 ms moves the end from 300 to 500 ms, which lets the one at 420 ms in; that
    // moves it to 720 ms.
    UdpResponder early("127.0.0.2", kTag + "|T|S|early", 200ms);
    // The probe reaches this one later: it answers after the first quiet time has been moved.
    UdpResponder late("127.0.0.3", kTag + "|T|S|late", 420ms);
    ASSERT_TRUE(search(5000ms));
    EXPECT_EQ(sink.texts().size(), 2u);
    EXPECT_GE(took, 420ms + 300ms);
    EXPECT_LT(took, 420ms + 300ms + 200ms);
}

TEST_F(LanDiscovery, TimeoutCutsTheSearchShort) {
    UdpResponder early("127.0.0.2", kTag + "|T|S|early", 100ms);
    ASSERT_TRUE(search(250ms));
    EXPECT_EQ(sink.texts().size(), 1u);
    EXPECT_GE(took, 250ms);
    // The reply at 100 ms would carry the search to 400 ms, so staying under 380 ms shows that the
    // timeout ended it.
    EXPECT_LT(took, 380ms);
}

TEST_F(LanDiscovery, HugeTimeoutNeverOverflows) {
    // Added unchecked to a nanosecond clock's current time, this would overflow; the quiet time
    // should still end the search at about 300 ms.
    auto longest = std::chrono::milliseconds::max();
    ASSERT_TRUE(search(longest));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 500ms);
}

TEST_F(LanDiscovery, PortHeldWithoutReuse) {
    // Linux shares a UDP port only if each socket on it asks for reuse, so this one holder makes
    // the search's bind fail.
    int holder = bound_socket(SOCK_DGRAM, "0.0.0.0", 17000, Reuse::none);
    auto result = search(1000ms);
    close(holder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "discover: bind 17000: Address already in use");
}

// Linux picks the group's interface by route, so without a multicast route the join fails before the send.
TEST_F(LanDiscovery, NoMulticastRouteFailsTheSearch) {
    ASSERT_EQ(system("ip route del 224.0.0.0/4 dev lo"), 0);
    auto result = search(1000ms);
    // Restored before the result is checked, because a failed ASSERT leaves the test and later
    // tests need the route.
    ASSERT_EQ(system("ip route add 224.0.0.0/4 dev lo src 127.0.0.1"), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "discover: join_multicast_v4: No such device");
}

// A routing rule that refuses UDP to port 17000 lets the join pass and fails the probe's send.
TEST_F(LanDiscovery, UnroutableProbeFailsTheSend) {
    ASSERT_EQ(system("ip rule add ipproto udp dport 17000 unreachable"), 0);
    auto result = search(1000ms);
    ASSERT_EQ(system("ip rule del ipproto udp dport 17000 unreachable"), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "discover: send_to: Network is unreachable");
}

TEST_F(LanDiscovery, NoBroadcastRouteLogsAndGoesOn) {
    test_support::LogCapture log;
    ASSERT_EQ(system("ip route del 255.255.255.255/32 dev lo"), 0);
    UdpResponder server("127.0.0.2", kTag + "|T|S|N");
    auto result = search(500ms);
    ASSERT_EQ(system("ip route add 255.255.255.255/32 dev lo src 127.0.0.1"), 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(sink.texts().size(), 1u);
    // At least one, since a later broadcast round can log the same failure again.
    EXPECT_GE(log.count("DEBUG quorvel_manager_lib::discover] discover: broadcast probe: Network is unreachable"), 1u)
        << log.all();
}

TEST_F(LanDiscovery, AddressesSeenBeforeAreNotSentAgain) {
    UdpResponder a("127.0.0.2", kTag + "|T|S|a");
    UdpResponder b("127.0.0.3", kTag + "|T|S|b");
    // Marked as seen beforehand, so this server's reply must yield no record although it answers
    // like the other.
    seen.add("127.0.0.2");
    ASSERT_TRUE(search(1000ms));
    EXPECT_EQ(sink.ips(), std::vector<std::string>{"127.0.0.3"});
}

}  // namespace

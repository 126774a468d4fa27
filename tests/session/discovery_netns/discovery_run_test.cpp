/*
 * Runs whole discoveries against UDP, TCP and HTTP servers that each test sets up on test
 * addresses. A run searches the LAN by UDP and also fetches a registry list over HTTP, whose
 * addresses are probed by a TCP check, a page request and a unicast UDP probe. Records reach a
 * sink as they are found, and one completion callback ends the run with success or an error text.
 * Servers must be up before the run starts and stay in scope until it returns, so the tests
 * declare them first. Captured log lines show why an entry or the whole registry was passed over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

#include "netns.hpp"
#include "session/discovery/discovery_limits.hpp"
#include "session/discovery/discovery_run.hpp"
#include "sink.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace netns;
using session::DiscoveryOptions;

const std::string kTag = "vyr-kore-wa-desu";

// Shortened times keep the tests quick, and several bounds below are derived from them: change one
// here and the expected durations move with it. A probe that gets no answers costs the 200 ms TCP
// check plus 500 ms, since the page and unicast waits overlap.
DiscoveryOptions scaled(uint16_t registry_port, const std::string& path = "/vyrlocalip-json.php") {
    DiscoveryOptions o;
    o.times.quiet = 300ms;
    o.times.broadcast_every = 200ms;
    o.times.receive_wait = 10ms;
    o.times.registry_limit = 1000ms;
    o.times.tcp_check = 200ms;
    o.times.server_info_limit = 500ms;
    o.times.unicast_wait = 500ms;
    o.registry_url = "http://127.0.0.1:" + std::to_string(registry_port) + path;
    return o;
}

std::string registry_json(const std::vector<std::pair<std::string, std::string>>& entries) {
    nlohmann::json list = nlohmann::json::array();
    // nlohmann turns a braced list of string-and-value pairs into an object, which is why the
    // inner braces matter.
    for (const auto& [ip, license] : entries) list.push_back({{"ip", ip}, {"license", license}});
    return nlohmann::json{{"devices", list}}.dump();
}

HttpAnswer server_info(const std::string& skin, const std::string& name) {
    return {200, nlohmann::json{{"quorvel_config", {{"skin", skin}, {"name", name}}}}.dump()};
}

// Passed to start_discovery as the way to launch its work. The thread must be detached before the
// std::thread object dies, because destroying a joinable one ends the program.
void detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// Turns the callback-style discovery into a blocking call. gtest builds a new fixture for each
// test, so `sink` starts empty every time, but two runs inside one test share it.
class DiscoveryRun : public NetnsTest {
protected:
    struct Outcome {
        std::expected<void, std::string> result;
        Clock::duration took;
        // Counted inside the completion callback, so a record delivered after the run reported its
        // end would make this smaller than the final total.
        size_t records_before_done;
    };
    Outcome run(std::chrono::milliseconds timeout, DiscoveryOptions options, RecordingSink& into) {
        std::promise<Outcome> finished;
        auto start = Clock::now();
        // The callback refers to locals of this function; they stay alive because the function
        // waits on the future below. The promise accepts one value, so a second completion call
        // would throw.
        session::start_discovery(timeout, into.sink(), std::move(options), detached,
                                 [&](std::expected<void, std::string> r) {
                                     finished.set_value({std::move(r), Clock::now() - start, into.texts().size()});
                                 });
        return finished.get_future().get();
    }
    RecordingSink sink;
};

TEST_F(DiscoveryRun, BothRoadsEachAddressOnceLanFirst) {
    test_support::LogCapture log;
    // On the LAN and in the registry: sent once, as the LAN search's record.
    UdpResponder lan("198.18.0.2", kTag + "|LanType|LanSerial|Lan name");
    // The LAN device also passes the registry road's checks, so a missing duplicate check would
    // show up as a fifth record.
    TcpListener lan_tcp("198.18.0.2", 18000);
    HttpServer lan_page("198.18.0.2", 80, [](const std::string&) { return server_info("Page", "Page name"); });
    // Registry only: the page's skin and name win over the unicast reply; the serial is the licence.
    TcpListener t10("198.18.0.10", 18000);
    UdpResponder u10("198.18.0.10", kTag + "|UdpType|UdpSerial|Udp name", 0ms, 1, false);
    std::vector<std::string> targets;
    std::mutex targets_mutex;
    HttpServer page10("198.18.0.10", 80, [&](const std::string& target) {
        // The handler runs while the test thread is blocked in run(), so the list is shared
        // between threads.
        std::lock_guard lock(targets_mutex);
        targets.push_back(target);
        return server_info("  Pro ", "Hall");
    });
    // No page: the unicast reply names it (a decoy from another address is passed over).
    TcpListener t11("198.18.0.11", 18000);
    UdpResponder u11("198.18.0.11", kTag + "|UdpOnly|X|Kitchen", 0ms, 1, false, "198.18.0.30");
    // Reachable over TCP but nothing else answers; listed twice.
    TcpListener t12("198.18.0.12", 18000);
    // Listed but not reachable; listed by host name.
    HttpServer registry("127.0.0.1", 0, [](const std::string&) {
        // Seven entries leave three registry records: .2 was already found on the LAN, .13 has no
        // listener, localhost is not an address, and the second .12 is a repeat.
        return HttpAnswer{200, registry_json({{"198.18.0.2", "LIC2"}, {"198.18.0.10", "LIC10"}, {"198.18.0.11", "LIC11"},
                                              {"198.18.0.12", "LIC12"}, {"198.18.0.13", "LIC13"},
                                              {"localhost", "LICH"}, {"198.18.0.12", "LIC12"}})};
    });

    auto out = run(1000ms, scaled(registry.port()), sink);
    ASSERT_TRUE(out.result) << out.result.error();
    // Equal to the final count below, which shows that nothing was sent after completion.
    EXPECT_EQ(out.records_before_done, 4u);
    auto records = sink.records();
    ASSERT_EQ(records.size(), 4u) << testing::PrintToString(sink.texts());
    EXPECT_EQ(records[0].dump(),
              R"({"ip":"198.18.0.2","type":"LanType","serial":"LanSerial","name":"Lan name","raw":"vyr-kore-wa-desu|LanType|LanSerial|Lan name"})");
    // Registry probes run side by side, so only the LAN record has a fixed place; the others are
    // compared as a set. The size check above is what catches duplicates, which a set would
    // swallow.
    std::set<std::string> rest;
    for (size_t i = 1; i < records.size(); ++i) rest.insert(records[i].dump());
    EXPECT_EQ(rest, (std::set<std::string>{
                        R"({"ip":"198.18.0.10","type":"Pro","serial":"LIC10","name":"Hall","raw":"vyr-kore-wa-desu|Pro|LIC10|Hall"})",
                        R"({"ip":"198.18.0.11","type":"UdpOnly","serial":"LIC11","name":"Kitchen","raw":"vyr-kore-wa-desu|UdpOnly|LIC11|Kitchen"})",
                        R"({"ip":"198.18.0.12","type":"?","serial":"LIC12","name":"?","raw":"vyr-kore-wa-desu|?|LIC12|?"})",
                    }));
    // The page was asked for once, at this path.
    EXPECT_EQ(targets, std::vector<std::string>{"/server_info.php"});
    EXPECT_EQ(u10.unicast_probes(), 1);
    EXPECT_EQ(log.count("WARN  quorvel_manager_lib::discover] discover: cloud registry: skipping entry \"localhost\": "
                        "not an IP address"),
              1u)
        << log.all();
}

// Addresses that name this machine, a group, every host or none are skipped, never probed: servers on
// every local address would answer them.
TEST_F(DiscoveryRun, LocalRegistryAddressesAreNeverProbed) {
    test_support::LogCapture log;
    // Bound to the wildcard address, so a probe of a local address would connect and leave a
    // trace.
    TcpListener checks("0.0.0.0", 18000);
    HttpServer pages("0.0.0.0", 80, [](const std::string&) { return server_info("S", "N"); });
    UdpResponder u12("127.0.0.12", kTag + "|T|S|N", 0ms, 1, false);
    // Covers plain, IPv4-in-IPv6 and IPv6 spellings, since each could reach this machine or a
    // group by another route.
    const std::vector<std::string> local = {"127.0.0.12", "::ffff:127.0.0.12", "::127.0.0.12", "::1", "0.0.0.0",
                                            "0.1.2.3",    "::",               "169.254.7.8",  "fe80::1", "226.0.0.1",
                                            "ff02::1",    "255.255.255.255",  "::ffff:169.254.0.1"};
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& ip : local) listed.emplace_back(ip, "L");
    // The one ordinary address proves that the road was working; without it, an empty result could
    // also come from a registry that was never read.
    listed.emplace_back("198.18.0.12", "L");
    HttpServer registry("127.0.0.1", 0, [&](const std::string&) { return HttpAnswer{200, registry_json(listed)}; });
    auto out = run(0ms, scaled(registry.port()), sink);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(sink.ips(), std::vector<std::string>{"198.18.0.12"});
    // The single request belongs to 198.18.0.12.
    EXPECT_EQ(pages.requests(), 1);
    EXPECT_EQ(u12.unicast_probes(), 0);
    for (const auto& ip : local)
        EXPECT_EQ(log.count("DEBUG quorvel_manager_lib::discover] discover: cloud registry: skipping entry \"" + ip + "\": "),
                  1u) << ip << "\n" << log.all();
    EXPECT_EQ(log.count("skipping entry \"127.0.0.12\": loopback address"), 1u) << log.all();
}

// However long the list, the road ends within its fixed limits: only the first addresses are probed, all
// at once, and each probe here takes its whole time (the page never answers, nor does the unicast probe).
TEST_F(DiscoveryRun, LongRegistryListKeepsTheRoadsBound) {
    test_support::LogCapture log;
    TcpListener checks("0.0.0.0", 18000);
    // Accepts connections without answering, so a page request runs to its full limit instead of
    // failing at once with a refusal.
    TcpListener silent_pages("0.0.0.0", 80);
    std::vector<std::pair<std::string, std::string>> listed;
    for (int i = 0; i < 1280; ++i)
        listed.emplace_back("198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), "L");
    HttpServer registry("127.0.0.1", 0, [&](const std::string&) { return HttpAnswer{200, registry_json(listed)}; });
    auto options = scaled(registry.port());
    auto out = run(0ms, options, sink);
    ASSERT_TRUE(out.result);
    // An address that passes the TCP check is reported even though neither page nor unicast probe
    // answered, so the number of records equals the number of probes.
    EXPECT_EQ(sink.ips().size(), session::kDiscoveryLimits.registry_probes);
    EXPECT_EQ(log.count("WARN  quorvel_manager_lib::discover] discover: cloud registry: 1024 more addresses not probed "
                        "(at most 256)"),
              1u)
        << log.all();
    // One probe's time (the TCP check, then the longer of page and unicast wait) after the registry answered,
    // with room for a loaded machine; probing in rounds took several times that.
    EXPECT_LT(out.took, test_support::scaled(options.times.tcp_check + options.times.server_info_limit + 1500ms));
}

// Whatever goes wrong with the registry, the run itself succeeds, the LAN device is still reported
// and one warning names the stage that failed: request, status, body or parse.
TEST_F(DiscoveryRun, RegistryFailuresAreLoggedAndTheLanResultsStay) {
    // One byte over 1 MiB. Blanks after a JSON document are valid, so in the fifth row it is the
    // size alone that refuses the body.
    const std::string big(1024 * 1024 + 1, ' ');
    struct Case {
        HttpAnswer answer;
        std::string warning;
    };
    const Case cases[] = {
        {{500, "oops"}, "discover: cloud registry: status: HTTP status 500"},
        {{404, ""}, "discover: cloud registry: status: HTTP status 404"},
        {{200, "{\"devices\":[{\"ip\":\"198.18.0.12\"}]}"}, "discover: cloud registry: parse: devices[0]: missing member `license`"},
        {{200, "{\"devices\":[]"}, "discover: cloud registry: parse: [json.exception.parse_error"},
        {{200, "{\"devices\":[]}" + big}, "discover: cloud registry: body: larger than 1 MiB"},
        // The status is judged before the body, however large that is.
        {{503, big}, "discover: cloud registry: status: HTTP status 503"},
        {{302, "", "Location: ftp://127.0.0.1/list\r\n"}, "discover: cloud registry: status: HTTP status 302 for url"},
        {{200, "{}", "", 1500ms}, "discover: cloud registry: request: Timeout was reached"},
    };
    UdpResponder lan("198.18.0.2", kTag + "|T|S|N");
    // Makes the address in the incomplete entry reachable, so accepting that list in part would
    // add a second record.
    TcpListener t12("198.18.0.12", 18000);
    for (const auto& c : cases) {
        test_support::LogCapture log;
        // A sink and a log for each row, so that counts from one case don't leak into the next.
        RecordingSink into;
        HttpServer registry("127.0.0.1", 0, [&](const std::string&) { return c.answer; });
        auto out = run(400ms, scaled(registry.port()), into);
        EXPECT_TRUE(out.result);
        EXPECT_EQ(into.ips(), std::vector<std::string>{"198.18.0.2"}) << c.warning;
        EXPECT_EQ(log.count(c.warning), 1u) << log.all();
        // Together with the line above this means the expected warning is the only message about
        // the registry.
        EXPECT_EQ(log.count("cloud registry"), 1u) << log.all();
        // The registry's limit bounds its cost.
        EXPECT_LT(out.took, 1300ms) << c.warning;
    }
}

TEST_F(DiscoveryRun, UnreachableRegistry) {
    test_support::LogCapture log;
    // The test starts no server on port 9, so the failure is one of connecting, not a timeout.
    auto out = run(0ms, scaled(9), sink);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(log.count("discover: cloud registry: request: Couldn't connect to server"), 1u) << log.all();
}

TEST_F(DiscoveryRun, RegistryCharset) {
    TcpListener t12("198.18.0.12", 18000);
    HttpServer registry("127.0.0.1", 0, [](const std::string&) {
        // 0xE9 is é in ISO-8859-1 but not valid UTF-8 by itself, so the body has to be converted
        // by the charset in its header before the JSON parser sees it.
        return HttpAnswer{200, "{\"devices\":[{\"ip\":\"198.18.0.12\",\"license\":\"Lizenz-\xE9\"}]}",
                          "Content-Type: application/json; charset=ISO-8859-1\r\n"};
    });
    auto out = run(0ms, scaled(registry.port()), sink);
    ASSERT_TRUE(out.result);
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["serial"], "Lizenz-\u00e9");
}

// Neither the registry nor a listed address can send the search elsewhere: redirects are not followed.
TEST_F(DiscoveryRun, RedirectsAreNotFollowed) {
    std::atomic<int> elsewhere{0};
    HttpServer other("127.0.0.1", 0, [&](const std::string&) {
        ++elsewhere;
        return HttpAnswer{200, registry_json({{"198.18.0.14", "OTHER"}})};
    });
    // Left without a path and line end; each user below adds its own, and the \r\n is needed to
    // finish the header line.
    const std::string there = "Location: http://127.0.0.1:" + std::to_string(other.port());
    TcpListener t14("198.18.0.14", 18000);
    HttpServer page14("198.18.0.14", 80, [&](const std::string&) { return HttpAnswer{302, "", there + "/server_info.php\r\n"}; });
    {
        test_support::LogCapture log;
        HttpServer registry("127.0.0.1", 0, [&](const std::string&) { return HttpAnswer{302, "", there + "/list.php\r\n"}; });
        auto out = run(0ms, scaled(registry.port()), sink);
        ASSERT_TRUE(out.result);
        // The second run uses the same sink and expects exactly one record, which relies on this
        // run leaving none.
        EXPECT_EQ(sink.records().size(), 0u);
        EXPECT_EQ(log.count("discover: cloud registry: status: HTTP status 302 for url"), 1u) << log.all();
    }
    HttpServer registry("127.0.0.1", 0, [](const std::string&) { return HttpAnswer{200, registry_json({{"198.18.0.14", "LIC14"}})}; });
    auto out = run(0ms, scaled(registry.port()), sink);
    ASSERT_TRUE(out.result);
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["type"], "?");   // the page's redirect gave nothing
    // This is the check that settles the page case: the other server sends a registry list, not a
    // server info page, so the type would be "?" even if the redirect had been followed.
    EXPECT_EQ(elsewhere.load(), 0);
}

// timeoutMs 0 ends the LAN search at once; the run still waits for the registry road.
TEST_F(DiscoveryRun, ZeroTimeoutWaitsForTheRegistry) {
    TcpListener t12("198.18.0.12", 18000);
    HttpServer page("198.18.0.12", 80, [](const std::string&) { return server_info("S", "N"); });
    HttpServer registry("127.0.0.1", 0, [](const std::string&) {
        return HttpAnswer{200, registry_json({{"198.18.0.12", "L"}}), "", 300ms};
    });
    auto out = run(0ms, scaled(registry.port()), sink);
    ASSERT_TRUE(out.result);
    // The registry holds its answer back for 300 ms, so an earlier end would mean the run had not
    // waited for it.
    EXPECT_GE(out.took, 300ms);
    EXPECT_EQ(sink.ips(), std::vector<std::string>{"198.18.0.12"});
}

TEST_F(DiscoveryRun, BindFailureRejectsAfterTheRegistryRecords) {
    // Holds the discovery port without address reuse, so the run's own bind fails. It must stay
    // open until the run is over.
    int holder = bound_socket(SOCK_DGRAM, "0.0.0.0", 17000, Reuse::none);
    TcpListener t12("198.18.0.12", 18000);
    HttpServer registry("127.0.0.1", 0, [](const std::string&) { return HttpAnswer{200, registry_json({{"198.18.0.12", "L"}})}; });
    auto out = run(1000ms, scaled(registry.port()), sink);
    close(holder);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), "discover: bind 17000: Address already in use");
    // The registry's record was already in the sink when the error was reported: a failed LAN
    // search does not cut the other road short.
    EXPECT_EQ(out.records_before_done, 1u);
}

TEST_F(DiscoveryRun, FaultInTheSearchBecomesItsFailure) {
    UdpResponder lan("198.18.0.2", kTag + "|T|S|N");
    std::promise<std::expected<void, std::string>> finished;
    // The sink throws on the first record, which the LAN responder provides. The return type is
    // spelled out because a body that only throws would be deduced as void. The exception must
    // come back as the run's error text instead of escaping from the worker thread.
    session::start_discovery(
        1000ms, [](std::string) -> bool { throw std::runtime_error("boom"); }, scaled(9), detached,
        [&](std::expected<void, std::string> r) { finished.set_value(std::move(r)); });
    auto result = finished.get_future().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "discover: worker panicked: boom");
}

// A second run waits for the first (they would split the replies on port 17000), then runs in full.
TEST_F(DiscoveryRun, OneRunAtATime) {
    UdpResponder lan("198.18.0.2", kTag + "|T|S|N");
    // Separate sinks show which run received which replies.
    RecordingSink first_sink, second_sink;
    std::promise<Clock::time_point> first_done, second_done;
    auto start = Clock::now();
    session::start_discovery(1000ms, first_sink.sink(), scaled(9), detached,
                             [&](auto) { first_done.set_value(Clock::now()); });
    session::start_discovery(1000ms, second_sink.sink(), scaled(9), detached,
                             [&](auto) { second_done.set_value(Clock::now()); });
    auto first = first_done.get_future().get(), second = second_done.get_future().get();
    EXPECT_GE(first - start, 300ms);
    // Runs working side by side would end almost together; a gap of at least the 300 ms quiet time
    // shows that the second began its search after the first had finished.
    EXPECT_GE(second - first, 300ms);
    EXPECT_EQ(first_sink.ips(), std::vector<std::string>{"198.18.0.2"});
    EXPECT_EQ(second_sink.ips(), std::vector<std::string>{"198.18.0.2"});
}

}  // namespace

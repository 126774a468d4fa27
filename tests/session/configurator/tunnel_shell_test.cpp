// The tunnel's command lines run by a real shell (curl, gzip, base64, dd) against a loopback web server.
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "proxy_fixture.hpp"
#include "support/board_shell.hpp"

using namespace session;
using namespace proxy_test;

namespace {

// The fixed seed yields the same bytes on every run; the cast keeps the low 8 bits of each 32-bit
// draw.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The process id in the pattern keeps test processes running side by side apart. No match makes
// glob return nonzero, so the list stays empty.
std::vector<std::string> our_temp_files() {
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(("/tmp/.vyw." + std::to_string(::getpid()) + ".*").c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    return out;
}

// Members are built in order: the web server copies or refers to small and big, and the runner
// takes the pool, so those come first.
class TunnelShell : public ::testing::Test {
protected:
    const std::string small = "<html>" + std::string(2000, 'a') + "</html>";
    const std::string big = random_bytes(300'000, 7);  // incompressible: staged, four chunk reads
    test_support::LoopbackWeb web{{{"/small.html", small}, {"/big.bin", big}, {"/empty", ""}}};
    asio::thread_pool pool{2};
    Runtime rt{1};
    std::mutex mu;
    std::vector<unsigned> staged_modes;
    // The hook sees each command line and picks the file name out of the staged reads: it starts
    // at index 6, just past "dd if=", and ends at the next space.
    CommandRunner runner = test_support::sh_runner(pool, [this](const std::string& line) {
        if (!line.starts_with("dd if=")) return;
        struct stat st{};
        std::string gz = line.substr(6, line.find(' ', 6) - 6);
        if (::stat(gz.c_str(), &st) == 0) {
            // Commands run on the pool's threads, so the list needs the lock while an exchange is
            // under way.
            std::lock_guard lk(mu);
            staged_modes.push_back(st.st_mode & 0777);
        }
    });

    std::expected<ProxyResponse, std::string> exchange(std::string method, std::string path, std::string body = {}) {
        ProxiedRequest r{std::move(method), std::move(path), {{"Accept", "*/*"}}, std::move(body)};
        return rt.run(board_exchange(runner, r, web.port()));
    }
};

TEST_F(TunnelShell, AnswersArriveByteExact) {
    auto a = exchange("GET", "/small.html");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, small);
    // No dd line was seen, so the small answer came back without a staged file.
    EXPECT_TRUE(staged_modes.empty());

    a = exchange("GET", "/big.bin");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200);
    // Compared as a bool so that a mismatch prints the size, not 300,000 raw bytes.
    EXPECT_TRUE(a->body == big) << a->body.size();
    ASSERT_EQ(staged_modes.size(), 4u);
    for (auto m : staged_modes) EXPECT_EQ(m, 0600u);

    // The length is explicit because the NUL would end a C string after 4 characters. The quote
    // checks the shell quoting.
    a = exchange("POST", "/echo", std::string("it's\0 binary\n", 13));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body, std::string("it's\0 binary\n", 13));

    a = exchange("HEAD", "/big.bin");
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->head_only);
    EXPECT_TRUE(a->body.empty());

    a = exchange("GET", "/missing");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 404);

    EXPECT_TRUE(our_temp_files().empty());
}

TEST_F(TunnelShell, NothingListeningIsNoResponse) {
    std::uint16_t closed = 0;
    {
        // Port 0 lets the kernel choose a free port; leaving the scope closes the acceptor, so
        // nothing listens there.
        asio::io_context io;
        asio::ip::tcp::acceptor acc(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        closed = acc.local_endpoint().port();
    }
    ProxiedRequest r{"GET", "/", {}, {}};
    auto a = rt.run(board_exchange(runner, r, closed));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "no response (is the web server on the board running?)");
    EXPECT_TRUE(our_temp_files().empty());
}

TEST_F(TunnelShell, NeverWritesThroughAPlantedLink) {
    // Another user of the board plants a link where the answer would go: the shell refuses to follow it.
    const std::string base = "/tmp/.vyw.planted." + std::to_string(::getpid());
    const std::string victim = base + ".victim";
    { std::ofstream(victim) << "precious"; }
    ASSERT_EQ(::symlink(victim.c_str(), (base + ".gz").c_str()), 0);
    ProxiedRequest r{"POST", "/echo", {}, "payload"};
    // The base name is given here, so the link at base.gz can be in place before the command runs.
    auto line = curl_command(r, base, web.port());
    ASSERT_TRUE(line);
    auto out = test_support::run_sh(*line);
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "precious");
    ::unlink((base + ".gz").c_str());
    ::unlink(victim.c_str());
    ::unlink((base + ".in").c_str());
    ::unlink((base + ".rc").c_str());
}

}  // namespace

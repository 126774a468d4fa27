// Configurator windows of two servers, one after the other, on real web views under a private Xvfb: the
// commands run as the page would call them (vyr_connect, vyr_open_web_configurator, vyr_disconnect), with
// two fake servers whose shells run the tunnel's curl against one board web server on loopback. Nothing the
// first server's page left (local storage, cookies) reaches the second server's page, the first server's
// window and listener are gone, and the second server's page has an origin of its own.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "host/app.hpp"
#include "host/command.hpp"
#include "session/configurator/web_configurator.hpp"
#include "session/core/commands.hpp"
#include "session/core/vyr_state.hpp"
#include "support/fake_board_shell.hpp"
#include "support/files.hpp"
#include "support/ui_steps.hpp"
#include "support/xvfb.hpp"

using namespace session;

namespace {

// Reports what it finds of an earlier page, then leaves marks of its own for a later one.
const char* const kBoardPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>board</title></head><body>board<script>
const q = new URLSearchParams();
q.set('port', location.port);
q.set('storage', localStorage.getItem('mark') || '');
q.set('cookie', document.cookie);
localStorage.setItem('mark', 'left-by-' + location.port);
document.cookie = 'mark=left-by-' + location.port + '; path=/';
fetch('/report?' + q.toString());
</script></body></html>
)";

// Answers of the commands, written from whatever thread answers and read on the main thread.
struct Answers {
    std::mutex m;
    std::map<std::string, std::string> by_name;
    void set(const std::string& name, std::string text) {
        std::lock_guard lock(m);
        by_name[name] = std::move(text);
    }
    std::string get(const std::string& name) {
        std::lock_guard lock(m);
        auto it = by_name.find(name);
        return it == by_name.end() ? std::string() : it->second;
    }
};

// Calls a command as the dispatcher would; its answer is kept under `name` ("ok" or the rejection text).
void call(host::App& app, Answers& answers, const std::string& name, void (*command)(const std::shared_ptr<host::CommandCall>&),
          nlohmann::json args) {
    host::Invocation inv;
    inv.command = name;
    inv.responder = host::Responder([&answers, name](bool ok, nlohmann::json value) {
        answers.set(name, ok ? std::string("ok") : value.dump());
    });
    command(std::make_shared<host::CommandCall>(host::CommandCall{app, std::move(inv), std::move(args)}));
}

bool refuses(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return ec == asio::error::connection_refused;
}

TEST(ConfiguratorServers, NothingOfOneServerReachesTheNext) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp_dir("qm-cfgswitch");
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"})
        setenv(v, tmp_dir.path.c_str(), 1);

    std::mutex reports_m;
    std::vector<std::string> reports;
    test_support::LoopbackWeb web({{"/", kBoardPage}}, [&](const std::string& path) {
        if (!path.starts_with("/report?")) return;
        std::lock_guard lock(reports_m);
        reports.push_back(path.substr(8));
    });
    const auto report = [&](size_t i) {
        std::lock_guard lock(reports_m);
        return i < reports.size() ? std::optional(reports[i]) : std::nullopt;
    };
    kelvo_fake::FakeServer server_a, server_b;
    test_support::answer_shell_with_sh(server_a);
    test_support::answer_shell_with_sh(server_b);

    host::App app(host::AppConfig{});
    auto vyr = std::make_shared<VyrState>();
    auto proxies = std::make_shared<WebProxyState>();
    app.manage(vyr);
    app.manage(proxies);
    Answers answers;
    const auto connect = [&](const kelvo_fake::FakeServer& server) {
        call(app, answers, "vyr_connect", &vyr_connect,
             {{"ip", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"user", "u"}, {"password", "p"}});
    };
    const auto open = [&](const std::string& name) {
        call(app, answers, name, &vyr_open_web_configurator, {{"port", web.port()}});
    };
    const auto local_port = [&]() -> std::uint16_t {
        std::lock_guard lock(proxies->mutex);
        return proxies->proxy ? proxies->proxy->local_port_of(web.port()).value_or(0) : 0;
    };
    std::uint16_t port_a = 0, port_b = 0;
    std::chrono::steady_clock::time_point asked_b;
    test_support::UiSteps s(std::chrono::seconds(60));
    s.steps = {
        [&] {
            connect(server_a);
            return true;
        },
        [&] { return vyr->is_connected(); },
        [&] {
            open("open A");
            return true;
        },
        [&] { return report(0).has_value(); },
        [&] {
            EXPECT_EQ(answers.get("open A"), "ok");
            port_a = local_port();
            EXPECT_EQ(*report(0), fmt::format("port={}&storage=&cookie=", port_a));
            call(app, answers, "vyr_disconnect", &vyr_disconnect, nlohmann::json::object());
            return true;
        },
        [&] { return answers.get("vyr_disconnect") == "ok"; },
        [&] {
            connect(server_b);
            return true;
        },
        [&] { return vyr->is_connected(); },
        [&] {
            open("open B");
            asked_b = std::chrono::steady_clock::now();
            return true;
        },
        // A proxy that kept the first server's window would bring it forward without a new load: no report.
        [&] {
            return report(1).has_value() ||
                   std::chrono::steady_clock::now() - asked_b > test_support::scaled(std::chrono::seconds(10));
        },
        [&] {
            EXPECT_EQ(answers.get("open B"), "ok");
            port_b = local_port();
            EXPECT_NE(port_b, port_a);
            EXPECT_EQ(report(1).value_or("(none)"), fmt::format("port={}&storage=&cookie=", port_b));
            EXPECT_EQ(app.window(fmt::format("web-configurator-{}", port_a)), nullptr);
            EXPECT_NE(app.window(fmt::format("web-configurator-{}", port_b)), nullptr);
            EXPECT_TRUE(refuses(port_a));
            return true;
        },
    };
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        // The application lives on while configurator windows come and go.
        host::WindowConfig keep;
        keep.label = "keep";
        keep.url = "about:blank";
        keep.app_interface = false;
        a.create_window(keep);
        s.start(a);
        return {};
    });
    auto rc = app.run();
    ASSERT_TRUE(rc);
    EXPECT_FALSE(s.timed_out) << "stopped at step " << s.at;
    std::lock_guard lock(reports_m);
    EXPECT_EQ(reports.size(), 2u);
}

}  // namespace

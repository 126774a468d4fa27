// Where the dispatcher starts each command: the session's commands on the runtime's link thread (where the
// session, its client and its transfers run, so a frame passes between them without waking another thread),
// other task commands on the runtime's task threads, the rest on the main thread.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatcher.hpp"
#include "support/files.hpp"
#include "support/ui_steps.hpp"
#include "support/xvfb.hpp"

namespace {

bool takes(const shell::CommandSpec& def, shell::StateKind k) {
    return std::ranges::find(def.states, k) != def.states.end();
}

}  // namespace

TEST(Dispatcher, SessionCommandsStartOnTheLinkThread) {
    test_support::PrivateXvfb x;
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    test_support::PidTempDir tmp("qm-dispatch");
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(v, tmp.path.c_str(), 1);

    host::App app(host::AppConfig{});
    std::thread::id main_thread, link_thread;
    std::mutex m;
    std::map<std::string, std::thread::id> answered_on;
    std::size_t sent = 0;
    test_support::UiSteps steps;
    steps.steps = {[&] {
        std::lock_guard lock(m);
        return answered_on.size() == sent;
    }};
    app.on_setup([&](host::App& a) -> std::expected<void, std::string> {
        main_thread = std::this_thread::get_id();
        std::promise<std::thread::id> link;
        asio::post(a.runtime().link(), [&link] { link.set_value(std::this_thread::get_id()); });
        link_thread = link.get_future().get();
        // The session's commands, and the others that share a "vyr_" name. No session state is managed, so
        // each one is refused (state or arguments) on the thread the dispatcher started it on.
        for (const auto& def : shell::command_table()) {
            // Discovery would search the network; the configurator's command hands its work to the proxy,
            // which lives on the task threads, so its answer does not tell where it started.
            if (!def.name.starts_with("vyr_") || def.name == "vyr_discover" || takes(def, shell::StateKind::web_proxy))
                continue;
            host::Invocation inv;
            inv.command = std::string(def.name);
            inv.payload = nlohmann::json::object();
            inv.webview_label = "main";
            inv.responder = host::Responder([&, name = inv.command](bool, nlohmann::json) {
                std::lock_guard lock(m);
                answered_on[name] = std::this_thread::get_id();
            });
            ++sent;
            EXPECT_TRUE(shell::dispatch_command(a, std::move(inv))) << def.name;
        }
        steps.start(a);
        return {};
    });
    ASSERT_TRUE(app.run());
    ASSERT_FALSE(steps.timed_out) << "some commands were never answered";
    ASSERT_GT(sent, 20u);
    for (const auto& def : shell::command_table()) {
        auto it = answered_on.find(std::string(def.name));
        if (it == answered_on.end()) continue;
        if (def.mode == shell::Mode::main) {
            EXPECT_EQ(it->second, main_thread) << def.name << " runs on the main thread";
        } else if (takes(def, shell::StateKind::vyr)) {
            EXPECT_EQ(it->second, link_thread) << def.name << " starts on the link thread";
        } else {
            EXPECT_NE(it->second, link_thread) << def.name << " stays off the link thread";
            EXPECT_NE(it->second, main_thread) << def.name << " runs as a task";
        }
    }
}

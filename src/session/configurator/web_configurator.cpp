#include "session/configurator/web_configurator.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "host/link_open_script.hpp"
#include "host/main_call.hpp"
#include "session/core/server_shell_ops.hpp"
#include "session/core/vyr_state.hpp"

namespace session {
namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 860;

std::string window_label(std::uint16_t local_port) {
    return fmt::format("web-configurator-{}", local_port);
}

std::string window_title(std::uint16_t board_port) {
    return board_port == 80 ? std::string("Web configurator") : fmt::format("Web configurator :{}", board_port);
}

// Hands a URL to the desktop's default handler without waiting for it.
std::expected<void, std::string> open_with_system(const std::string& url) {
    auto opener = common::find_program("xdg-open");
    if (!opener) return std::unexpected(std::string("xdg-open was not found on the search path"));
    auto started = common::spawn_reaped(*opener, {url});
    if (!started) return std::unexpected(started.error());
    return {};
}

// A board page's script starts no outside program on its own: a foreign address goes to the system opener only
// when the user asked for it (a click on a link).
void open_elsewhere(host::App& app, const std::shared_ptr<WebProxy>& proxy, UrlDecision decision,
                    const std::string& url, bool user_gesture) {
    if (std::holds_alternative<Foreign>(decision) && !user_gesture) {
        common::log::debug(kWebProxyLogTarget, "web configurator: not opening {}: no user gesture", url);
        return;
    }
    spawn_open_configurator(app, proxy, decision, url);
}

host::WindowConfig window_config(host::App& app, const std::shared_ptr<WebProxy>& proxy, std::uint16_t board_port,
                                 std::uint16_t local_port, std::string label, std::string first_url) {
    host::WindowConfig wc;
    wc.label = std::move(label);
    wc.title = window_title(board_port);
    wc.width = kWidth;
    wc.height = kHeight;
    wc.url = std::move(first_url);
    wc.init_scripts = {host::link_open_script()};
    wc.app_interface = false;  // the board's pages never get the application's commands
    // One private store per server session: nothing a server's pages keep reaches another server's pages.
    if (!proxy->window_store) proxy->window_store = app.private_data_store();
    wc.data_store = proxy->window_store;
    host::App* a = &app;
    // Lives as long as the window (with its navigation handler): the listeners it shows stay open.
    auto pin = std::make_shared<ListenerPin>(proxy, local_port);
    wc.on_navigation = [a, proxy, pin](const std::string& url, bool user_gesture) {
        auto decision = configurator_url_rule(*proxy, url);
        if (std::holds_alternative<NotWeb>(decision)) return true;
        if (auto* board = std::get_if<BoardUrl>(&decision); board && board->proxied) {
            if (auto parsed = common::parse_url(url)) pin->loaded(parsed->port_or_default());
            return true;
        }
        open_elsewhere(*a, proxy, decision, url, user_gesture);
        return false;
    };
    wc.on_new_window = [a, proxy](const std::string& url, bool user_gesture) {
        open_elsewhere(*a, proxy, configurator_url_rule(*proxy, url), url, user_gesture);
    };
    return wc;
}

asio::awaitable<void> open_task(std::shared_ptr<host::CommandCall> call) {
    host::App& app = call->app;
    auto vyr = app.try_state<VyrState>();
    auto state = app.try_state<WebProxyState>();
    if (!vyr || !state || !vyr->is_connected()) {
        call->reject(std::string(kNeedsConnection));
        co_return;
    }
    auto proxy = ensure_web_proxy(app, state);
    set_proxy_host(*proxy, vyr->board_host());
    const std::uint16_t board_port = call->args.contains("port") ? call->args["port"].get<std::uint16_t>() : 80;
    auto local = proxy_listener(proxy, board_port);
    if (!local) {
        call->reject(local.error());
        co_return;
    }
    auto url = common::parse_url(fmt::format("http://127.0.0.1:{}/", *local));
    if (!url) {
        call->reject(url.error());
        co_return;
    }
    auto shown = co_await configurator_window(app, std::move(proxy), board_port, std::move(*url), false);
    if (!shown) {
        call->reject(shown.error());
        co_return;
    }
    call->resolve(nullptr);
}

}  // namespace

void vyr_open_web_configurator(const std::shared_ptr<host::CommandCall>& call) {
    call->app.runtime().co_spawn(open_task(call));
}

std::shared_ptr<WebProxy> ensure_web_proxy(host::App& app, const std::shared_ptr<WebProxyState>& state) {
    auto vyr = app.try_state<VyrState>();
    const std::uint64_t session = vyr ? vyr->session_id() : 0;
    std::shared_ptr<WebProxy> old, proxy;
    {
        std::lock_guard lock(state->mutex);
        if (vyr && !state->watching) {
            state->watching = true;
            host::App* a = &app;
            vyr->on_session_change([a, weak = std::weak_ptr(state)] {
                if (auto s = weak.lock()) retire_web_configurator(*a, *s);
            });
        }
        if (state->proxy && state->session != session) old = std::move(state->proxy);
        if (!state->proxy) {
            host::App* a = &app;
            // The runner carries commands to this session only: after a switch nothing reaches the next server.
            CommandRunner runner = [a, session](std::string line) -> asio::awaitable<std::expected<std::string, std::string>> {
                auto vyr = a->try_state<VyrState>();
                if (!vyr) co_return std::unexpected(std::string(kNotConnected));
                co_return co_await vyr->shell_of(session, std::move(line));
            };
            state->proxy = std::make_shared<WebProxy>(app.runtime().io().get_executor(), std::move(runner));
            state->session = session;
        }
        proxy = state->proxy;
    }
    if (old) retire_proxy(app, std::move(old));
    return proxy;
}

void retire_proxy(host::App& app, std::shared_ptr<WebProxy> proxy) {
    proxy->retire();
    // Labels carry local ports, which are never handed out twice: these are this proxy's windows only.
    host::App* a = &app;
    host::run_on_main([a, proxy] {
        for (std::uint16_t port : proxy->local_ports()) a->destroy_window(window_label(port));
        proxy->window_store.reset();
    });
}

void retire_web_configurator(host::App& app, WebProxyState& state) {
    std::shared_ptr<WebProxy> old;
    {
        std::lock_guard lock(state.mutex);
        old = std::move(state.proxy);
        state.proxy.reset();
    }
    if (old) retire_proxy(app, std::move(old));
}

asio::awaitable<std::expected<void, std::string>> configurator_window(host::App& app, std::shared_ptr<WebProxy> proxy,
                                                                      std::uint16_t board_port, common::Url url,
                                                                      bool navigate) {
    if (!url.port) co_return std::unexpected(std::string("not a proxy URL"));
    const std::uint16_t local_port = *url.port;
    // The main-thread call captures only a plain pointer to a record that this frame keeps alive until the
    // call has answered, and the closure is named before the co_await: g++ 12 can destroy a capturing
    // lambda written inside a co_await expression twice (heap corruption).
    struct Request {
        host::App* app;
        std::shared_ptr<WebProxy> proxy;
        std::uint16_t board_port;
        std::string label;
        common::Url url;
        bool navigate;
    };
    Request record{&app, std::move(proxy), board_port, window_label(local_port), std::move(url), navigate};
    const Request* req = &record;
    auto show = [req]() -> std::expected<void, std::string> {
        host::App& a = *req->app;
        // Every load the program starts passes the one-time address that gives the window its key.
        const auto load = [&] { return req->proxy->grant_url(*req->url.port, req->url); };
        // A proxy retired since the request began opens nothing more: its server is gone.
        if (req->proxy->retired()) return std::unexpected(std::string(kSessionChanged));
        if (a.window(req->label)) {
            (void)a.unminimize(req->label);
            if (req->navigate) {
                if (auto loaded = a.load_url(req->label, load()); !loaded) return loaded;
            }
            return a.present(req->label);
        }
        if (!a.create_window(window_config(a, req->proxy, req->board_port, *req->url.port, req->label, load())))
            return std::unexpected(fmt::format("web configurator window: the window {} could not be made", req->label));
        return {};
    };
    co_return co_await host::on_main(std::move(show));
}

void spawn_open_configurator(host::App& app, std::shared_ptr<WebProxy> proxy, UrlDecision decision, std::string url) {
    app.runtime().co_spawn(open_configurator(app, std::move(proxy), decision, std::move(url)));
}

asio::awaitable<void> open_configurator(host::App& app, std::shared_ptr<WebProxy> proxy, UrlDecision decision,
                                        std::string url) {
    if (std::holds_alternative<NotWeb>(decision)) co_return;
    if (std::holds_alternative<Foreign>(decision)) {
        if (auto opened = open_with_system(url); !opened)
            common::log::warn(kWebProxyLogTarget, "web configurator: cannot open {}: {}", url, opened.error());
        co_return;
    }
    const std::uint16_t board_port = std::get<BoardUrl>(decision).port;
    auto fail = [](const std::string& text) { common::log::warn(kWebProxyLogTarget, "web configurator: {}", text); };
    auto parsed = common::parse_url(url);
    if (!parsed) co_return fail(parsed.error());
    auto local = proxy_listener(proxy, board_port);
    if (!local) co_return fail(local.error());
    auto target = common::parse_url(local_proxy_url(*local, *parsed));
    if (!target) co_return fail(target.error());
    auto shown = co_await configurator_window(app, std::move(proxy), board_port, std::move(*target), true);
    if (!shown) fail(shown.error());
}

}  // namespace session

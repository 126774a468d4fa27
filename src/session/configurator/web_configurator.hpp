// The command that opens the board's web configurator and the windows that show it through the proxy.
// Links inside such a window that lead elsewhere on the board go to the proxy (this window or the one of
// another board port); links to other hosts go to the system's browser.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/url.hpp"
#include "host/command.hpp"
#include "session/configurator/web_proxy.hpp"

namespace session {

inline constexpr std::string_view kNeedsConnection = "A server connection is required to use this function!";
inline constexpr std::string_view kSessionChanged = "web configurator window: the server session has changed";

// Command vyr_open_web_configurator { port?: board port, 80 when absent }.
void vyr_open_web_configurator(const std::shared_ptr<host::CommandCall>& call);

// The proxy of the current server session, made on first use with a runner over that session's shell. A
// proxy of an earlier session is retired first; so is the current one whenever vyr_connect or vyr_disconnect
// takes its session down.
std::shared_ptr<WebProxy> ensure_web_proxy(host::App& app, const std::shared_ptr<WebProxyState>& state);
// Retires the proxy of the state, if any: its listeners close and its windows go with their web data.
void retire_web_configurator(host::App& app, WebProxyState& state);
// The same for one proxy.
void retire_proxy(host::App& app, std::shared_ptr<WebProxy> proxy);

// Opens the window for a proxy URL, or brings the existing one forward (loading the URL when `navigate`).
asio::awaitable<std::expected<void, std::string>> configurator_window(host::App& app, std::shared_ptr<WebProxy> proxy,
                                                                      std::uint16_t board_port, common::Url url,
                                                                      bool navigate);

// Acts on a URL that a configurator window did not load itself; failures only reach the log.
void spawn_open_configurator(host::App& app, std::shared_ptr<WebProxy> proxy, UrlDecision decision, std::string url);
asio::awaitable<void> open_configurator(host::App& app, std::shared_ptr<WebProxy> proxy, UrlDecision decision,
                                        std::string url);

}  // namespace session

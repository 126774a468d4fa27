/*
 * Opens web, mail and phone addresses with the system's opener and shows a file in the desktop's
 * file manager over D-Bus. Both commands leave the blocking work to a spawn_blocking task, which
 * answers the call when it is done; a refused address is answered before that. A path to reveal is
 * redirected, made canonical and offered to the FileManager1 service, with the desktop portal as
 * the second choice.
 */
#include "desktop/browser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/opener.hpp"
#include "desktop/web_url.hpp"
#include "roots/roots.hpp"

namespace desktop {
namespace {

// Takes ownership of `err`: the message is copied before the free, and the caller must not use the
// pointer afterwards.
std::string take_error(GError* err) {
    std::string s = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return s;
}

bool no_such_service(const GError* err) {
    // These errors mean that nobody handled the request, so another way may be tried. Other
    // failures are reported instead.
    return err && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                   g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                   g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                   g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
}

std::expected<void, std::string> open_directory_portal(GDBusConnection* bus, const std::string& path) {
    // O_PATH only names the file, so no read permission on it is needed.
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);   // takes the descriptor
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GError* err = nullptr;
    // The "h" value is an index into the descriptor list, here 0, not a descriptor number.
    // g_variant_new consumes the builder and the call consumes the floating variant, so neither is
    // freed here.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
        "OpenDirectory", g_variant_new("(sha{sv})", "", 0, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, fds, nullptr,
        nullptr, &err);
    // Done before the reply is looked at, so that both outcomes give up the list and the
    // descriptor it took over.
    g_object_unref(fds);
    if (!reply) return std::unexpected(take_error(err));
    g_variant_unref(reply);
    return {};
}

}  // namespace

std::string url_scheme(std::string_view text) { return leading_scheme(common::trim(text)); }

std::expected<void, std::string> check_browser_url(const std::string& url) {
    std::string s = url_scheme(url);
    // Any scheme outside these four, "file" for one, is refused before cmd_open_browser reaches
    // the opener.
    if (s == "http" || s == "https" || s == "mailto" || s == "tel") return {};
    return std::unexpected(fmt::format("openBrowser: not a web, mail or phone address: {}", url));
}

std::expected<void, std::string> show_in_file_manager(const std::string& canonical_path) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return std::unexpected(take_error(err));
    // Fails on a relative path; cmd_reveal_file passes the absolute one from realpath.
    gchar* uri = g_filename_to_uri(canonical_path.c_str(), nullptr, &err);
    if (!uri) {
        g_object_unref(bus);
        return std::unexpected(take_error(err));
    }
    // "^as" reads a null-terminated array, so the closing nullptr is what ends the list.
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, &err);
    g_free(uri);
    // Starts as success, which stands when there is a reply.
    std::expected<void, std::string> result;
    if (reply) {
        g_variant_unref(reply);
    } else if (no_such_service(err)) {
        // The portal call reports an error of its own, so this one is dropped.
        g_error_free(err);
        result = open_directory_portal(bus, canonical_path);
    } else {
        result = std::unexpected(take_error(err));
    }
    // Released last, because the portal call uses the same connection.
    g_object_unref(bus);
    return result;
}

void cmd_open_browser(const std::shared_ptr<host::CommandCall>& call) {
    const std::string& url = call->text("url");
    if (auto ok = check_browser_url(url); !ok) return call->reject(ok.error());
    call->app.runtime().spawn_blocking([call, url] {
        auto opened = open_detached(url);
        if (!opened) return call->reject("openBrowser: " + opened.error());
        call->resolve(nullptr);
    });
}

void cmd_reveal_file(const std::shared_ptr<host::CommandCall>& call) {
    auto r = call->app.try_state<roots::Roots>();
    // Without a Roots state the path is used as given.
    std::string path = r ? roots::redirect_to_instance(*r, call->text("path")) : call->text("path");
    call->app.runtime().spawn_blocking([call, path] {
        // realpath would stop at a NUL and resolve a shorter, different path, so such a path is
        // refused as EINVAL. errno is read only when realpath has run.
        char* real = path.find('\0') == std::string::npos ? realpath(path.c_str(), nullptr) : nullptr;
        if (!real) return call->reject(fmt::format("revealFile: {}", std::strerror(path.find('\0') == std::string::npos ? errno : EINVAL)));
        // With a null second argument realpath allocates the result, so it is copied and released
        // with free.
        std::string canonical(real);
        free(real);
        auto shown = show_in_file_manager(canonical);
        if (!shown) return call->reject("revealFile: " + shown.error());
        call->resolve(nullptr);
    });
}

}  // namespace desktop

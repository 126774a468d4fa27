#include "host/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <webkit2/webkit2.h>

#include "common/download_name.hpp"
#include "common/log.hpp"
#include "host/host_log.hpp"
#include "host/window_table.hpp"

namespace host {
namespace {

// More numbered names than this and the download is given up.
constexpr unsigned kMaxNumber = 999;

struct Guard {
    const WindowTable& windows;
    const std::string& folder;
};

// The configured folder, else where the engine would put a download itself.
std::string downloads_folder(const std::string& configured) {
    if (!configured.empty()) return configured;
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return dir ? dir : g_get_home_dir();
}

// The engine writes where it is told and, when that fails because a file is there, deletes what is there: the
// name is claimed first by creating an empty file of ours exclusively, which the download then replaces.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    const std::string folder = downloads_folder(static_cast<const Guard*>(data)->folder);
    g_mkdir_with_parents(folder.c_str(), 0777);
    const std::string cleaned = common::clean_download_name(suggested ? suggested : "");
    for (unsigned i = 0; i <= kMaxNumber; ++i) {
        gchar* path = g_build_filename(folder.c_str(), common::numbered_download_name(cleaned, i).c_str(), nullptr);
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0) {
            ::close(fd);
            gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
            webkit_download_set_allow_overwrite(download, TRUE);
            webkit_download_set_destination(download, uri);
            common::log::info(kHostLog, "download to {}", path);
            g_free(uri);
            g_free(path);
            return TRUE;
        }
        g_free(path);
        if (err != EEXIST) {
            common::log::warn(kHostLog, "download not saved: {}: {}", folder, std::strerror(err));
            break;
        }
        if (i == kMaxNumber) common::log::warn(kHostLog, "download not saved: no free name for {} in {}", cleaned, folder);
    }
    webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    const Window* w = view ? guard->windows.of_view(view) : nullptr;
    if (!w || !w->app_interface) {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // The address is not logged whole: a data: address carries the file itself.
        std::string shown = uri ? std::string(uri).substr(0, 200) : std::string("?");
        common::log::info(kHostLog, "download refused in window {}: {}", w ? w->label : std::string("?"), shown);
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), guard);
}

}  // namespace

void guard_downloads(WebKitWebContext* context, const WindowTable& windows, const std::string& folder) {
    g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), new Guard{windows, folder},
                          [](gpointer p, GClosure*) { delete static_cast<Guard*>(p); }, G_CONNECT_DEFAULT);
}

}  // namespace host

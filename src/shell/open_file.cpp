#include "shell/open_file.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "roots/roots.hpp"

namespace shell {
namespace {

constexpr std::string_view kTarget = common::log_target::kOpenFile;

// Why `path` is not a regular file (links followed), or nothing when it is one.
std::optional<std::string> not_a_file(const std::string& path) {
    if (common::names_no_file(path)) return "the path names no file";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return common::error_text(std::error_code(errno, std::generic_category()));
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return std::nullopt;
}

// A "file:" URL as a local path, or nothing when it does not convert or names another host. The URL is
// split by the generic syntax first, so a query or fragment is not part of the path; the path is then
// percent-decoded ("%2F" included). As in the URL standard, "file:x" counts as "file:///x".
std::optional<std::string> file_url_path(const std::string& url) {
    if (common::names_no_file(url)) return std::nullopt;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    std::optional<std::string> out;
    const char* host = g_uri_get_host(uri);
    if (!host || !*host || g_ascii_strcasecmp(host, "localhost") == 0) {
        const char* p = g_uri_get_path(uri);
        std::string raw = p[0] == '/' ? std::string(p) : std::string("/") + p;
        if (GBytes* bytes = g_uri_unescape_bytes(raw.c_str(), static_cast<gssize>(raw.size()), nullptr, nullptr)) {
            gsize n = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
            std::string path(data ? data : "", n);
            if (!common::names_no_file(path)) out = std::move(path);  // "%00" names no file
            g_bytes_unref(bytes);
        }
    }
    g_uri_unref(uri);
    return out;
}

std::string current_dir() {
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

OpenFileState make_state(std::span<const std::string> argv) {
    auto args = argv.empty() ? argv : argv.subspan(1);
    std::vector<std::string> skipped;
    auto found = find_startup_file(args, current_dir(), &skipped);
    for (const auto& why : skipped) common::log::warn(kTarget, "not opening {}", common::lossy_utf8(why));
    if (!found) return OpenFileState();
    std::string text = common::lossy_utf8(*found);
    common::log::info(kTarget, "open file: {}", text);
    return OpenFileState(std::move(text));
}

}  // namespace

std::optional<std::string> find_startup_file(std::span<const std::string> args, std::string_view cwd,
                                             std::vector<std::string>* skipped) {
    auto skip = [&](std::string what) {
        if (skipped) skipped->push_back(std::move(what));
    };
    for (const auto& arg : args) {
        std::string candidate;
        if (arg.starts_with("file:")) {
            auto p = file_url_path(arg);
            if (!p) {
                skip(arg + ": not the address of a file on this computer");
                continue;
            }
            candidate = std::move(*p);
        } else if (arg.starts_with('-') || arg.empty()) {
            continue;  // an option, or nothing named
        } else {
            candidate = roots::join_path(cwd, arg);  // an absolute argument replaces the folder; not normalised
        }
        auto why = not_a_file(candidate);
        if (!why) return candidate;
        skip(candidate + ": " + *why);
    }
    return std::nullopt;
}

OpenFileState OpenFileState::from_args(std::span<const std::string> argv) { return make_state(argv); }

OpenFileState OpenFileState::from_process() {
    std::vector<std::string> argv;
    if (auto raw = common::read_file("/proc/self/cmdline")) {
        size_t pos = 0;
        while (pos < raw->size()) {
            size_t end = raw->find('\0', pos);
            if (end == std::string::npos) end = raw->size();
            argv.emplace_back(raw->substr(pos, end - pos));
            pos = end + 1;
        }
    }
    return make_state(argv);
}

std::optional<std::string> OpenFileState::take() {
    std::lock_guard lock(mutex_);
    taken_ = true;
    return std::exchange(path_, std::nullopt);
}

bool OpenFileState::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

nlohmann::json take_startup_file(OpenFileState& state) {
    auto path = state.take();
    return path ? nlohmann::json(*path) : nlohmann::json(nullptr);
}

}  // namespace shell

/*
 * Carries out GET and POST requests whose answer is text, a HEAD request that tells whether a
 * server responds, and downloads into the application folder. The command handlers at the end move
 * each call onto a transfer thread, run the matching blocking function there and then answer the
 * call. Text requests gather the body up to a limit and decode it. A download resolves its
 * destination, and once a good response head has arrived it creates the folders, opens a temporary
 * file and claims disk space; the body is then written in chunks, and the file is committed only
 * if nothing failed.
 */
#include "desktop/web_requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/temp_sibling.hpp"
#include "common/text.hpp"
#include "desktop/limits.hpp"
#include "desktop/timing.hpp"
#include "desktop/update_settings.hpp"
#include "desktop/web_client.hpp"

namespace desktop {
namespace {

constexpr std::string_view kTarget = common::log_target::kMisc;

std::string sys_error(int err) { return std::strerror(err); }

// The first `n` characters of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so the cut
    // never falls inside a character. Two characters of "é1a" are three bytes.
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

std::string charset_of(std::string_view content_type) {
    for (std::size_t pos = content_type.find(';'); pos != std::string_view::npos; pos = content_type.find(';', pos + 1)) {
        // For the last parameter the inner find gives npos; the length is then huge and substr
        // clamps it to the end of the text.
        std::string_view param = common::trim(content_type.substr(pos + 1, content_type.find(';', pos + 1) - pos - 1));
        // More than 8 characters means that at least one follows "charset=", and that the
        // comparison stays inside the view.
        if (param.size() > 8 && g_ascii_strncasecmp(param.data(), "charset=", 8) == 0) {
            std::string_view v = param.substr(8);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return {};
}

// A text request: GET or POST, the whole body kept up to the limit.
std::expected<std::string, std::string> text_request(std::string_view label, HttpRequest req) {
    const std::string url = req.url;
    req.total_timeout = timing().web_total;
    std::string body;
    bool too_big = false;
    HttpResult r = web_exchange(req, {}, [&](std::string_view chunk) {
        // Tested before appending, so the kept body never exceeds the limit; returning false stops
        // the exchange.
        if (body.size() + chunk.size() > kMaxTextBody) {
            too_big = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    // Comes before the test of r.failure so that the limit is named as the cause, whatever the
    // client reports for a stopped exchange.
    if (too_big) return std::unexpected(fmt::format("{} {}: reading body: body over 64 MiB", label, url));
    if (r.failure != HttpFailure::none) {
        // Without a head the request itself failed; with one, the failure came while the body was
        // being read.
        if (!r.head_seen) return std::unexpected(fmt::format("{} {}: {}", label, url, r.error));
        return std::unexpected(fmt::format("{} {}: reading body: {}", label, url, r.error));
    }
    // Decoded before the status is judged, because the error text quotes the start of the body.
    std::string text = decode_body(body, r.head.content_type);
    if (r.head.status < 200 || r.head.status > 299)
        return std::unexpected(http_status_text(label, url, r.head.status, text));
    return text;
}

// Creates the folders of the destination one by one, each checked after links are resolved, and answers
// the canonical folder that will hold the file.
std::expected<std::string, std::string> prepare_folder(const roots::Roots& roots, const std::string& dest_path) {
    constexpr std::string_view kOutside = "destination outside the application folder";
    // The walk below compares resolved paths, so the application folder has to be resolved as
    // well.
    char* app_real = realpath(roots.app.c_str(), nullptr);
    if (!app_real) return std::unexpected(sys_error(errno));
    std::string app(app_real);
    free(app_real);
    // Uses the unresolved root, since dest_path was built from it and not from the resolved one.
    auto rel = roots::strip_path_prefix(dest_path, roots.app);
    if (!rel || rel->empty()) return std::unexpected(std::string(kOutside));
    std::string_view rest(*rel);
    std::size_t slash = rest.rfind('/');
    std::string_view folders = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    std::string cur = app;
    while (!folders.empty()) {
        std::size_t cut = folders.find('/');
        std::string comp(folders.substr(0, cut));
        folders = cut == std::string_view::npos ? std::string_view() : folders.substr(cut + 1);
        if (comp.empty() || comp == ".") continue;
        std::string next = cur + "/" + comp;
        // An existing name is accepted here whether it is a folder, a file or a link; the steps
        // below decide whether it will do.
        if (mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(sys_error(errno));
        char* real = realpath(next.c_str(), nullptr);
        if (!real) return std::unexpected(sys_error(errno));
        cur = real;
        free(real);
        // Checked at every level before going deeper, so a link that leads out of the application
        // folder ends the walk before a folder is created behind it.
        if (!roots::path_has_prefix(cur, app)) return std::unexpected(std::string(kOutside));
        struct stat st {};
        if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(sys_error(ENOTDIR));
    }
    char* html_real = realpath(roots.html.c_str(), nullptr);
    // The html folder may not exist, in which case its path is only normalized as text. free
    // accepts the null pointer that realpath then returned.
    std::string html = html_real ? html_real : roots::normalize_lexically(roots.html);
    free(html_real);
    std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    if (roots::path_has_prefix(cur + "/" + name, html)) return std::unexpected(std::string("destination in the html folder"));
    return cur;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    std::string charset = charset_of(content_type);
    // UTF-8 needs no conversion, and neither does a response that names no charset; both go
    // straight to the cleanup at the end.
    if (!charset.empty() && g_ascii_strcasecmp(charset.c_str(), "utf-8") != 0 &&
        g_ascii_strcasecmp(charset.c_str(), "utf8") != 0) {
        gsize written = 0;
        // An unknown charset or bytes invalid in it make this return null, and the body is then
        // read as UTF-8. The length comes from `written`, so zero bytes inside the text do not cut
        // it short.
        gchar* out = g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset.c_str(),
                                             "\xEF\xBF\xBD", nullptr, &written, nullptr);
        if (out) {
            std::string s(out, written);
            g_free(out);
            return common::lossy_utf8(s);
        }
    }
    return common::lossy_utf8(bytes);
}

std::string http_status_text(std::string_view label, std::string_view url, long status, std::string_view body) {
    return fmt::format("{} {}: HTTP {} {}: {}", label, url, status, reason_phrase(status).value_or("<unknown status code>"),
                       first_chars(body, 512));
}

std::expected<std::string, std::string> web_get_blocking(const std::string& url) {
    HttpRequest req;
    req.url = url;
    return text_request("WEBGet", std::move(req));
}

std::expected<std::string, std::string> web_post_blocking(const std::string& url, const std::string& content_type,
                                                          const std::string& body) {
    std::string type = content_type.empty() ? "application/x-www-form-urlencoded" : content_type;
    // Refused before anything is sent: a line break inside the value would end the header line
    // early.
    if (!valid_header_value(type)) return std::unexpected(fmt::format("WEBPost {}: invalid Content-Type value", url));
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    // libcurl drops a header whose value is blank; the ";" form sends it (blanks are no part of a value).
    req.headers = {common::trim(type).empty() ? std::string("Content-Type;") : "Content-Type: " + type};
    req.body = body;
    return text_request("WEBPost", std::move(req));
}

bool online_blocking(const std::string& root_url) {
    HttpRequest req;
    req.method = "HEAD";
    req.url = root_url;
    req.total_timeout = timing().web_total;
    HttpResult r = web_exchange(req, {}, {});
    // Any response head counts as online, even one with an error status or one followed by a
    // failure.
    return r.failure == HttpFailure::none || r.head_seen;
}

std::optional<std::string> resolve_download_dest(const roots::Roots& roots, std::string_view dest) {
    while (!dest.empty() && (dest.front() == '/' || dest.front() == '\\')) dest.remove_prefix(1);
    // A ".." component is refused wherever it stands, even in "a/../b", which would stay inside.
    // This must happen before the path is normalized, as ".." would be folded away there.
    std::string_view rest = dest;
    while (!rest.empty()) {
        std::size_t cut = rest.find('/');
        std::string_view comp = rest.substr(0, cut);
        if (comp == "..") return std::nullopt;
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    // "." components and doubled slashes drop out; every other component is a plain name.
    std::string joined = roots::normalize_lexically(roots::join_path(roots.app, dest));
    // Instance redirection comes last, and prepare_folder later checks the path it gives against
    // the application folder.
    return roots::redirect_to_instance(roots, joined);
}

std::string download_progress_json(std::string_view status, uint64_t length, uint64_t copied) {
    // The product is taken in 128 bits because copied * 100 could overflow 64. The division rounds
    // down: 2 of 3 bytes give 66. An unknown length of 0 gives 0 percent.
    uint64_t percent = length == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(copied) * 100 / length);
    return fmt::format(R"({{"copied":{},"length":{},"percent":{},"status":"{}"}})", copied, length, percent, status);
}

std::optional<std::string> download_file_blocking(const roots::Roots& roots, const std::string& url,
                                                  const std::string& dest, const ProgressSink& send) {
    // Empty as long as all is well. The first step that fails fills it, and the later steps run
    // only while it is empty.
    std::string failure;
    // Locked while it exists: a download killed midway leaves it to the next download to the same place.
    std::optional<common::TempSibling> part;
    uint64_t length = 0, copied = 0;
    auto dest_path = resolve_download_dest(roots, dest);
    std::string folder, name;
    // libcurl hands the body over in pieces of 16 KiB at most; the pieces of one receive (up to 512 KiB) are
    // gathered into one chunk, so each chunk costs one write and one message, and a slow body is still
    // reported as it arrives.
    constexpr std::size_t kChunk = 512 * 1024;
    std::string pending;
    // A flush is due once 512 KiB are pending, so at most one further piece of 16 KiB lands on top
    // and the buffer need not grow.
    pending.reserve(kChunk + 16 * 1024);
    // Room on the destination's file system, shared with every other download of the process.
    std::optional<common::SpaceClaim> space;
    auto flush = [&] {
        // Besides saving an empty write, this lets the flush run before the head has set up
        // `space` and `part`, as nothing is pending until then.
        if (pending.empty()) return true;
        // Stops before the disk fills, whatever the server claimed or keeps sending.
        if (auto room = space->before_write(pending.size()); !room) {
            failure = space_failure(folder, room.error());
            return false;
        }
        auto written = part->write(pending);
        space->written(pending.size());
        if (!written) {
            failure = fmt::format("write {}: {}", part->path(), common::error_text(written.error()));
            return false;
        }
        // Counted only after a successful write, so the progress messages never claim bytes that
        // are still pending or were lost.
        copied += pending.size();
        pending.clear();
        send(download_progress_json("download in progress", length, copied));
        return true;
    };
    if (!dest_path) {
        failure = "destination outside the application folder";
    } else {
        HttpRequest req;
        req.url = url;
        req.connect_timeout = timing().download_connect;
        req.total_timeout = timing().download_total;
        // Runs after each receive, which writes out the gathered pieces even when they fall short
        // of a full chunk.
        req.after_receive = flush;
        HttpResult r = web_exchange(
            req,
            [&](const HttpHead& head) {
                // Turned down before prepare_folder, so an error response leaves no folders or
                // files behind.
                if (head.status >= 400 && head.status <= 599) {
                    failure = status_error(head.status);
                    return false;
                }
                // A response without a declared length is treated as length 0, which progress
                // messages show as 0 percent.
                length = head.content_length.value_or(0);
                auto dir = prepare_folder(roots, *dest_path);
                if (!dir) {
                    failure = dir.error();
                    return false;
                }
                folder = *dir;
                name = dest_path->substr(dest_path->rfind('/') + 1);
                // Created in the resolved folder that prepare_folder checked, not at the path as
                // it was asked for.
                auto made = common::TempSibling::create(folder + "/" + name, ".part");
                if (!made) {
                    failure = fmt::format("create {}/{}.*.part: {}", folder, name, common::error_text(made.error()));
                    return false;
                }
                part.emplace(std::move(*made));
                auto claim = common::SpaceClaim::open(folder, limits().download_reserve);
                if (!claim) {
                    failure = fmt::format("free space of {}: {}", folder, sys_error(claim.error()));
                    return false;
                }
                space.emplace(std::move(*claim));
                // A declared length that cannot fit is refused before anything is written; one that fits
                // is held for this download until it is written.
                if (auto room = space->hold_total(length); !room) {
                    failure = space_failure(folder, room.error());
                    return false;
                }
                return true;
            },
            [&](std::string_view piece) {
                pending.append(piece);
                // Goes on without writing while the chunk is not full; otherwise the result of the
                // flush decides whether the transfer continues.
                return pending.size() < kChunk || flush();
            });
        // Writes whatever is still pending after the last receive. It can fail too, which is why
        // the next steps look at `failure` again.
        if (failure.empty() && r.failure == HttpFailure::none) flush();
        // A reason set by one of the callbacks wins over the client's own error, which would only
        // describe the stopped transfer.
        if (failure.empty() && r.failure != HttpFailure::none) failure = r.error;
        // An empty body counts as a failure. Past this point bytes have been written, so `part` is
        // sure to hold a file when it is committed.
        if (failure.empty() && copied == 0) failure = "empty response";
        if (failure.empty()) {
            if (auto done = part->commit(); !done)
                failure = fmt::format("write {}/{}: {}", folder, name, common::error_text(done.error()));
        }
    }
    if (failure.empty()) {
        // Passes the copied size as the length too, so the final message shows 100 percent even if
        // the server declared no length.
        send(download_progress_json("download complete", copied, copied));
        return std::nullopt;
    }
    part.reset();   // removes the file
    common::log::warn(kTarget, "downloadFile {} -> {}: {}", url_for_log(url), dest, failure);
    send(download_progress_json("download failed", 0, 0));
    return failure;
}

void cmd_web_get(const std::shared_ptr<host::CommandCall>& call) {
    // The lambda holds its own reference to the call, which keeps it alive until the thread has
    // answered.
    run_transfer([call] {
        auto r = web_get_blocking(call->text("url"));
        call->answer(r ? std::expected<nlohmann::json, std::string>(nlohmann::json(*r)) : std::unexpected(r.error()));
    });
}

void cmd_web_post(const std::shared_ptr<host::CommandCall>& call) {
    run_transfer([call] {
        auto r = web_post_blocking(call->text("url"), call->text("contentType"), call->text("body"));
        call->answer(r ? std::expected<nlohmann::json, std::string>(nlohmann::json(*r)) : std::unexpected(r.error()));
    });
}

void cmd_is_quorvel_online(const std::shared_ptr<host::CommandCall>& call) {
    run_transfer([call] { call->resolve(online_blocking(online_check_url(call->app.assets()))); });
}

void cmd_download_file(const std::shared_ptr<host::CommandCall>& call) {
    // State and channel are fetched before the thread starts, and the lambda keeps copies of both.
    auto roots = call->app.try_state<roots::Roots>();
    host::Channel channel = call->channel("onProgress");
    run_transfer([call, roots, channel] {
        // Without the roots state no download is tried and no message is sent. The call resolves
        // with null either way; success or failure reaches the page only through the progress
        // messages.
        if (roots)
            download_file_blocking(*roots, call->text("url"), call->text("dest"),
                                   [&](std::string text) { channel.send_text(std::move(text)); });
        call->resolve(nullptr);
    });
}

}  // namespace desktop

/*
 * Serves the commands that report, download, cancel and install an update. A download takes its
 * target and key from the bundled settings, streams the body to a .part file, checks its signature
 * and then gives it the package name. An install takes that path, checks the signature again on a
 * copy of its own, and replaces the AppImage or opens the copy with xdg-open; a delayed restart or
 * exit follows. UpdaterState is shared between them: busy admits one download at a time and makes
 * an install refuse, and cancel is polled while the body arrives.
 */
#include "desktop/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/disk_space.hpp"
#include "common/encoding.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "desktop/web_client.hpp"
#include "desktop/limits.hpp"
#include "desktop/timing.hpp"
#include "desktop/update_settings.hpp"
#include "roots/roots.hpp"

namespace desktop {
namespace {

constexpr std::string_view kTarget = common::log_target::kUpdater;

std::string sys_error(int err) { return std::strerror(err); }

std::optional<std::string> canonical(const std::string& path, int* err) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
        *err = errno;
        return std::nullopt;
    }
    std::string s(real);
    free(real);
    return s;
}

// A small file read without following a link at its last component; nothing when it is larger than `limit`.
std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        // Stopping once past the limit keeps a huge file out of memory: with a limit of 4096, a
        // file of 5000 bytes is read in pieces of 4096 and 904, then refused below.
        if (out.size() > limit) break;
    }
    ::close(fd);
    if (n < 0 || out.size() > limit) return std::nullopt;
    return out;
}

// The package's signature from the server, at most 4 KiB.
std::optional<std::string> fetch_signature(const std::string& url) {
    HttpRequest req;
    req.url = url;
    req.headers = {"Accept: */*"};
    req.connect_timeout = timing().update_connect;
    req.head_timeout = timing().update_head;
    req.stall_timeout = timing().update_stall;
    std::string body;
    HttpResult r = web_exchange(
        req, [](const HttpHead& h) { return h.status >= 200 && h.status < 300; },
        [&](std::string_view chunk) {
            // The piece is added before the test, so an oversized body stays over the limit and
            // parse_signature refuses it too.
            body.append(chunk);
            return body.size() <= kMaxSignatureText;
        });
    if (r.failure != HttpFailure::none) return std::nullopt;
    return parse_signature(body);
}

// The first failure wins. download_update calls this before it touches the folder or the network,
// so bad settings leave an earlier download in place.
std::expected<std::pair<UpdateTarget, std::string>, std::string> target_and_key(const host::FileSource& assets) {
    auto settings = read_update_settings(assets);
    if (!settings) return std::unexpected(settings.error());
    auto target = update_target_from(*settings, package_extension());
    if (!target) return std::unexpected(target.error());
    auto key = signing_key(*settings);
    if (!key) return std::unexpected(key.error());
    return std::pair{*target, *key};
}

// Copies everything in `in`, from its start, to the end of `out`; false (errno set) when it fails.
bool copy_contents(int in, int out) {
    char buf[1 << 16];
    for (off_t at = 0;;) {
        // pread with its own offset leaves the descriptor's position alone, so the copy starts at
        // byte 0 wherever that stands.
        ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!common::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
        at += n;
    }
}

// What the package descriptor and its signature come with into an installation.
struct Verified {
    int package;   // open on the package as it was when its path was checked
    // References, so the key and signature must outlive this object; install_update keeps both as
    // locals beside it.
    const std::string& key;
    const std::string& signature;
};

// install_update compares against this text to decide what it logs, so both helpers below must
// report a bad signature with it.
constexpr std::string_view kBadSignature = "signature check failed";

// Copies the package over the AppImage through "{name}.new" beside it. The signature is checked on that
// copy, through its descriptor, so what is renamed into place is exactly what was checked, whatever
// happens to the package's name meanwhile.
std::expected<void, std::string> replace_appimage(const Verified& v, const std::string& appimage) {
    // The same folder means the same file system, which rename needs to swap the file in one step:
    // whoever opens the AppImage gets the old file or the new one, not a part.
    std::string fresh = appimage + ".new";
    ::unlink(fresh.c_str());   // a stale one from an earlier attempt
    // O_EXCL demands a file created by this call, not one put there since the unlink. Read access
    // is needed besides writing because verify_signature maps the descriptor, and 0700 keeps
    // others out until the check has passed.
    int out = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) return std::unexpected(fmt::format("write {}: {}", fresh, sys_error(errno)));
    std::string failure;
    // Flushing before the rename keeps a crash from leaving the AppImage's name on unwritten data.
    if (!copy_contents(v.package, out) || ::fsync(out) != 0) failure = fmt::format("write {}: {}", fresh, sys_error(errno));
    else if (!verify_signature(out, v.key, v.signature)) failure = kBadSignature;
    else if (::fchmod(out, 0755) != 0) failure = sys_error(errno);
    if (::close(out) != 0 && failure.empty()) failure = fmt::format("write {}: {}", fresh, sys_error(errno));
    if (failure.empty() && ::rename(fresh.c_str(), appimage.c_str()) != 0)
        failure = fmt::format("replace {}: {}", appimage, sys_error(errno));
    // Until the rename succeeds the old AppImage is untouched, so removing the copy undoes
    // everything.
    if (!failure.empty()) {
        ::unlink(fresh.c_str());
        return std::unexpected(failure);
    }
    return {};
}

// A private copy of the package for the system's installer, in a folder of its own under the updates
// folder, checked through its descriptor once written: the installer is handed the copy, never the name
// that was checked.
std::expected<std::string, std::string> installer_copy(const Verified& v, const std::string& updates,
                                                       const std::string& name) {
    // mkdtemp writes the chosen letters over the X's in this string and creates the folder with
    // mode 0700, so it is new and open to its owner alone.
    std::string folder = roots::join_path(updates, ".install-XXXXXX");
    if (!::mkdtemp(folder.data())) return std::unexpected("start installer: " + sys_error(errno));
    std::string copy = roots::join_path(folder, name);
    int out = ::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string failure;
    if (out < 0 || !copy_contents(v.package, out)) failure = "start installer: " + sys_error(errno);
    else if (!verify_signature(out, v.key, v.signature)) failure = kBadSignature;
    else if (::fchmod(out, 0400) != 0) failure = "start installer: " + sys_error(errno);
    if (out >= 0) ::close(out);
    if (!failure.empty()) {
        ::unlink(copy.c_str());
        ::rmdir(folder.c_str());
        return std::unexpected(failure);
    }
    // The copy stays, since the installer may read it long after this returns; clear_updates_dir
    // removes it at the next download.
    return copy;
}

// Runs fn on a detached thread, so the caller can still send its answer during the delay. Whatever
// fn captures must stay valid until then, because nobody waits for the thread.
void after_delay(std::function<void()> fn) {
    std::thread([fn = std::move(fn)] {
        // sleep_for resumes after interruptions until the whole delay has passed.
        std::this_thread::sleep_for(timing().exit_delay);
        fn();
    }).detach();
}

}  // namespace

std::expected<std::string, std::string> cache_folder(const std::string& identifier) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules require. With HOME=/home/u instead,
    // the base is /home/u/.cache.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0]) {
        base = std::string(home) + "/.cache";
    } else {
        return std::unexpected(std::string("cache directory: no home directory found"));
    }
    return roots::join_path(base, identifier);
}

std::expected<std::string, std::string> updates_dir(const std::string& identifier) {
    auto cache = cache_folder(identifier);
    if (!cache) return std::unexpected(cache.error());
    std::string dir = roots::join_path(*cache, "updates");
    // Each missing folder on the way, mode 0777 less the umask.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        // Acts at each slash and at the end: /a/b/updates makes /a, then /a/b, then the whole
        // path. Starting at 1 skips the root.
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        // EEXIST is the normal case for folders already there, but a file of that name gives it
        // too, hence the directory test after the loop.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(fmt::format("create {}: {}", dir, sys_error(errno)));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("create {}: {}", dir, sys_error(ENOTDIR)));
    return dir;
}

// Empties the folder but keeps the folder itself. Failures are passed over silently, so callers
// cannot assume it is empty afterwards.
void clear_updates_dir(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // With flags 0 unlinkat removes files and links, the link rather than its target, and on
        // Linux answers EISDIR for a folder. Only that answer goes on to the folder branch.
        if (::unlinkat(dirfd(d), e->d_name, 0) == 0 || errno != EISDIR) continue;
        // A private installer copy of an earlier installation: its one file, then the folder.
        std::string sub = roots::join_path(folder, std::string(name));
        struct stat st {};
        if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            clear_updates_dir(sub);
            ::unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
        }
    }
    ::closedir(d);
}

std::expected<nlohmann::ordered_json, std::string> current_version(const host::FileSource& assets, const std::string& version) {
    auto settings = read_update_settings(assets);
    if (!settings) return std::unexpected(settings.error());
    auto target = update_target_from(*settings, package_extension());
    if (!target) return std::unexpected(target.error());
    nlohmann::ordered_json reply;
    reply["version"] = version;
    reply["platform"] = kPlatform;
    reply["file"] = target->file;
    reply["url"] = target->url;
    reply["installable"] = true;
    return reply;
}

std::string update_progress_json(uint64_t downloaded, uint64_t total) {
    nlohmann::ordered_json m;
    m["downloaded"] = downloaded;
    m["total"] = total;
    // A total of 0 means the length is unknown and gives -1; 250 of 1000 gives 0.25.
    m["progress"] = total == 0 ? -1.0 : static_cast<double>(downloaded) / static_cast<double>(total);
    return m.dump();
}

// Returns the package path, or a failure text after removing the files it wrote. The callbacks put
// their refusals in failure, and later steps run only while it is empty, so the first cause is the
// one reported.
std::expected<std::string, std::string> download_update(UpdaterState& state, const host::FileSource& assets,
                                                        const std::string& identifier,
                                                        const std::function<void(std::string)>& send) {
    // A cancel left over from before would otherwise stop this download at its first piece.
    state.cancel.store(false);
    std::string failure, package, part;
    int fd = -1;
    uint64_t downloaded = 0, total = 0;
    auto tk = target_and_key(assets);
    auto dir = tk ? updates_dir(identifier) : std::expected<std::string, std::string>(std::unexpected(tk.error()));
    if (!dir) {
        failure = dir.error();
    } else {
        const auto& [target, key] = *tk;
        // The folder holds one update at a time: earlier packages, signatures and installer copies
        // go before the new one starts.
        clear_updates_dir(*dir);
        package = roots::join_path(*dir, target.file);
        part = package + ".part";
        common::log::info(kTarget, "update download {} -> {}", url_for_log(target.url), common::lossy_utf8(package));
        HttpRequest req;
        req.url = target.url;
        req.headers = {"Accept: */*"};
        req.connect_timeout = timing().update_connect;
        req.head_timeout = timing().update_head;
        req.stall_timeout = timing().update_stall;
        auto last = std::chrono::steady_clock::now();
        std::optional<common::SpaceClaim> space;
        auto too_large = [] { return "update package larger than " + size_text(limits().update_package); };
        HttpResult r = web_exchange(
            req,
            [&](const HttpHead& head) {
                if (head.status >= 400) {
                    failure = status_error(head.status);
                    return false;
                }
                // 0 stands for a length the server did not give; then only the running count in
                // the body callback enforces the size limit.
                total = head.content_length.value_or(0);
                if (total > limits().update_package) {
                    failure = too_large();
                    return false;
                }
                // The same reserve as every download: a length that cannot fit is refused before the file
                // exists, one that fits is held against other downloads until it is written.
                auto claim = common::SpaceClaim::open(*dir, limits().download_reserve);
                if (!claim) {
                    failure = fmt::format("free space of {}: {}", *dir, sys_error(claim.error()));
                    return false;
                }
                space.emplace(std::move(*claim));
                if (auto room = space->hold_total(total); !room) {
                    failure = space_failure(*dir, room.error());
                    return false;
                }
                fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd < 0) {
                    failure = fmt::format("create {}: {}", part, sys_error(errno));
                    return false;
                }
                last = std::chrono::steady_clock::now();
                send(update_progress_json(0, total));
                return true;
            },
            [&](std::string_view piece) {
                // Read once per piece, so a cancel takes hold when the next piece arrives.
                if (state.cancel.load()) {
                    failure = "CANCELED";
                    return false;
                }
                if (downloaded + piece.size() > limits().update_package) {
                    failure = too_large();
                    return false;
                }
                if (auto room = space->before_write(piece.size()); !room) {
                    failure = space_failure(*dir, room.error());
                    return false;
                }
                const bool wrote = common::write_all(fd, piece);
                // Saved at once, because the accounting call that follows may change errno.
                const int err = errno;
                space->written(piece.size());
                if (!wrote) {
                    failure = fmt::format("write {}: {}", part, sys_error(err));
                    return false;
                }
                downloaded += piece.size();
                auto now = std::chrono::steady_clock::now();
                // With a span of 250 ms, pieces 100, 200 and 300 ms after the head cause one
                // message, at 300 ms, and the next span starts there.
                if (now - last >= timing().update_progress) {
                    send(update_progress_json(downloaded, total));
                    last = now;
                }
                return true;
            });
        // A reason set by a callback comes first, since a refused head or piece also ends the
        // exchange. A partial body is left to the count below instead of the client's own error
        // text.
        if (failure.empty() && r.failure != HttpFailure::none) {
            if (r.failure == HttpFailure::timed_out_before_head) failure = "no answer from the update server";
            else if (r.failure == HttpFailure::timed_out_in_body) failure = "download stalled";
            else if (!r.partial) failure = r.error;
        }
        // A body cut short of its length or of its last chunk is judged by its count.
        if (failure.empty() && r.partial) failure = fmt::format("incomplete download ({}/{})", downloaded, total);
        // Catches an exchange that ended without error but is empty or off its announced length:
        // 400 of 1000 bytes fails, while 400 with a total of 0 passes.
        if (failure.empty() && (downloaded == 0 || (total != 0 && downloaded != total)))
            failure = fmt::format("incomplete download ({}/{})", downloaded, total);
        // The package takes its name only once its signature holds, checked through the descriptor the
        // body went to rather than by name.
        std::optional<std::string> sig;
        bool signed_ok = false;
        if (failure.empty()) {
            sig = fetch_signature(target.url + ".sig");
            signed_ok = sig && verify_signature(fd, key, *sig);
        }
        if (fd >= 0 && failure.empty() && ::fsync(fd) != 0) failure = fmt::format("write {}: {}", part, sys_error(errno));
        // Closed even after a failure, but not before the signature check, which reads through it.
        if (fd >= 0 && ::close(fd) != 0 && failure.empty()) failure = fmt::format("write {}: {}", part, sys_error(errno));
        fd = -1;
        if (failure.empty()) {
            if (!signed_ok) {
                failure = "signature check failed";
            } else if (auto room = space->before_write(kMaxSignatureText); !room) {
                failure = space_failure(*dir, room.error());
            } else {
                // The signature is written before the rename, so a package that gets its final
                // name already has the .sig that install_update looks for.
                int sfd = ::open((package + ".sig").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
                // Encoded afresh rather than saved as received: 64 bytes make 88 characters and a
                // newline, well within the limit install_update reads with.
                std::string text = common::base64_encode(*sig) + "\n";
                bool ok = sfd >= 0 && common::write_all(sfd, text);
                if (sfd >= 0 && ::close(sfd) != 0) ok = false;
                if (!ok) failure = fmt::format("write {}.sig: {}", package, sys_error(errno));
                else if (::rename(part.c_str(), package.c_str()) != 0)
                    failure = fmt::format("write {}: {}", package, sys_error(errno));
            }
        }
    }
    if (failure.empty()) {
        send(update_progress_json(downloaded, total));
        return common::lossy_utf8(package);
    }
    if (!part.empty()) {
        ::unlink(part.c_str());
        ::unlink((package + ".sig").c_str());
        ::unlink(package.c_str());
    }
    if (failure == "CANCELED") common::log::info(kTarget, "update download canceled");
    else common::log::warn(kTarget, "update download: {}", failure);
    return std::unexpected(failure);
}

// Installs a package that lies in the updates folder. After replacing an AppImage the result
// carries the path to restart into; an empty result means the system's opener was started, and
// cmd_update_install then exits the application.
std::expected<InstallDone, std::string> install_update(UpdaterState& state, const host::FileSource& assets,
                                                       const std::string& identifier, const std::string& path) {
    // A running download clears and rewrites the folder this reads from.
    if (state.busy.load()) return std::unexpected(std::string("a download is running"));
    int err = 0;
    // c_str would end the path at a NUL, so the file checked would be another than the one named;
    // such a path is answered with EINVAL.
    auto package = path.find('\0') == std::string::npos ? canonical(path, &err) : (err = EINVAL, std::nullopt);
    if (!package) return std::unexpected("downloaded installer: " + sys_error(err));
    auto dir = updates_dir(identifier);
    if (!dir) return std::unexpected(dir.error());
    auto real_dir = canonical(*dir, &err);
    if (!real_dir) return std::unexpected(sys_error(err));
    // Both sides are resolved, so neither ".." nor a link can make a file elsewhere look like one
    // in the folder. The folder itself passes the prefix test and is excluded separately.
    if (!roots::path_has_prefix(*package, *real_dir) || *package == *real_dir)
        return std::unexpected(std::string("not a downloaded installer"));
    // The package is opened once; everything after reads this descriptor, never the name again.
    struct Held {
        int fd;
        ~Held() { if (fd >= 0) ::close(fd); }
    } held{::open(package->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    // ELOOP means the last component became a link after it was resolved; it falls through to the
    // answer given for anything that is not a regular file.
    if (held.fd < 0 && errno != ELOOP) return std::unexpected("downloaded installer: " + sys_error(errno));
    struct stat st {};
    if (held.fd < 0 || ::fstat(held.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(std::string("not a downloaded installer"));
    auto settings = read_update_settings(assets);
    if (!settings) return std::unexpected(settings.error());
    auto key = signing_key(*settings);
    if (!key) return std::unexpected(key.error());
    auto text = read_small(*package + ".sig", kMaxSignatureText);
    auto sig = text ? parse_signature(*text) : std::nullopt;
    // Stays the answer when the .sig file is missing, too long or malformed.
    std::expected<InstallDone, std::string> done = std::unexpected(std::string(kBadSignature));
    if (sig) {
        const Verified verified{held.fd, *key, *sig};
        if (auto appimage = trusted_appimage()) {
            auto replaced = replace_appimage(verified, *appimage);
            done = replaced ? std::expected<InstallDone, std::string>(InstallDone{*appimage}) : std::unexpected(replaced.error());
        } else if (auto copy = installer_copy(verified, *real_dir, package->substr(package->rfind('/') + 1)); !copy) {
            done = std::unexpected(copy.error());
        } else {
            auto opener = common::find_program("xdg-open");
            auto started = opener ? common::spawn_reaped(*opener, {*copy}) : std::unexpected(sys_error(ENOENT));
            done = started ? std::expected<InstallDone, std::string>(InstallDone{}) : std::unexpected("start installer: " + started.error());
        }
    }
    if (done) common::log::info(kTarget, "update install {}", common::lossy_utf8(*package));
    else if (done.error() == kBadSignature) common::log::warn(kTarget, "update install: {}", done.error());
    return done;
}

void cmd_update_current_version(const std::shared_ptr<host::CommandCall>& call) {
    auto reply = current_version(call->app.assets(), call->app.config().version);
    if (!reply) return call->reject(reply.error());
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    call->inv.responder.resolve_text(reply->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void cmd_update_download(const std::shared_ptr<host::CommandCall>& call) {
    auto state = call->app.try_state<UpdaterState>();
    if (!state) return call->reject("update state is not managed");
    // exchange tests and sets in one step, so of two commands arriving together one gets the
    // download and the other is refused.
    if (state->busy.exchange(true)) return call->reject("another download is running");
    host::Channel channel = call->channel("onProgress");
    run_transfer([call, state, channel] {
        // Cleared however the download ends, a thrown error included.
        std::shared_ptr<void> release(nullptr, [state](void*) { state->busy.store(false); });
        auto r = download_update(*state, call->app.assets(), call->app.config().identifier,
                                 [&](std::string text) { channel.send_text(std::move(text)); });
        // Released before the answer, so a page that installs on hearing it does not find the busy
        // flag still set.
        release.reset();
        call->answer(r ? std::expected<nlohmann::json, std::string>(*r) : std::unexpected(r.error()));
    });
}

void cmd_update_cancel(const std::shared_ptr<host::CommandCall>& call) {
    // Raises the flag and no more: the answer does not wait for the download to stop, and with
    // none running the next download resets it.
    if (auto state = call->app.try_state<UpdaterState>()) state->cancel.exchange(true);
    call->resolve(nullptr);
}

void cmd_update_install(const std::shared_ptr<host::CommandCall>& call) {
    auto state = call->app.try_state<UpdaterState>();
    if (!state) return call->reject("update state is not managed");
    // The copy of a large AppImage must not stall the window; the answer comes when it is done.
    call->app.runtime().spawn_blocking([call, state] {
        auto done = install_update(*state, call->app.assets(), call->app.config().identifier, call->text("path"));
        if (!done) return call->reject(done.error());
        host::App* app = &call->app;
        // The delay, 600 ms by default, starts before the answer is sent and leaves it time to
        // arrive before the process ends or is replaced.
        if (done->restart_into) after_delay([app, program = *done->restart_into] { app->restart_as(program); });
        else after_delay([app] { app->exit(0); });
        call->resolve(nullptr);
    });
}

}  // namespace desktop

#include "bridge/project/archive_load.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "bridge/project/project_files.hpp"
#include "bridge/project/project_swap.hpp"
#include "bridge/project/sqlite_db.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "host/core/host_limits.hpp"
#include "roots/roots.hpp"

namespace bridge {
namespace {

using Err = std::string;

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// No single text or blob of an archive is read beyond the project text limit.
constexpr int kMaxValueBytes = static_cast<int>(host::kHostLimits.project_text);

std::expected<sqlite::Db, Err> open_archive(const std::string& path) {
    if (path.empty()) return std::unexpected(Err("loadProject: empty project path"));
    struct stat st {};
    if (common::names_no_file(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("loadProject: no such file " + common::lossy_utf8(path));
    auto db = sqlite::Db::open_untrusted(path, kMaxValueBytes);
    if (!db) return std::unexpected("loadProject: not a readable .vyr database: " + db.error());
    return db;
}

// An archive is foreign input: its table must hold the rows itself. A view, a virtual table or a computed
// column could make up any number of rows, or values of any size, from a few bytes of schema.
std::optional<Err> not_a_plain_table(const sqlite::Db& db) {
    auto st = sqlite::Stmt::prepare(db, "SELECT type FROM pragma_table_list('vyr_project') WHERE schema = 'main'");
    if (!st) return st.error();
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::nullopt;  // no such table: the query itself says so
    if (rc != SQLITE_ROW) return db.errmsg();
    std::string type(st->column_bytes(0));
    if (type != "table") return "vyr_project is a " + type + ", not a plain table";
    auto computed = sqlite::Stmt::prepare(db, "SELECT 1 FROM pragma_table_xinfo('vyr_project') WHERE hidden IN (2, 3)");
    if (!computed) return computed.error();
    rc = computed->step();
    if (rc == SQLITE_ROW) return Err("vyr_project has computed columns, not a plain table");
    if (rc != SQLITE_DONE) return db.errmsg();
    return std::nullopt;
}

// Row rules: type TEXT (UTF-8); info TEXT (UTF-8) or NULL; data BLOB or NULL.
std::optional<Err> row_fault(const sqlite::Stmt& st, int data_type) {
    if (st.column_type(0) != SQLITE_TEXT) return Err("column type is not TEXT");
    if (!common::is_valid_utf8(st.column_bytes(0))) return Err("column type is not valid UTF-8");
    int it = st.column_type(1);
    if (it != SQLITE_TEXT && it != SQLITE_NULL) return Err("column info is neither TEXT nor NULL");
    if (it == SQLITE_TEXT && !common::is_valid_utf8(st.column_bytes(1))) return Err("column info is not valid UTF-8");
    if (data_type != SQLITE_BLOB && data_type != SQLITE_NULL) return Err("column data is neither BLOB nor NULL");
    return std::nullopt;
}

int type_from_name(std::string_view t) {
    if (t == "blob") return SQLITE_BLOB;
    if (t == "null") return SQLITE_NULL;
    if (t == "text") return SQLITE_TEXT;
    if (t == "integer") return SQLITE_INTEGER;
    return SQLITE_FLOAT;
}

// Checks every row without loading the blobs; the load refuses the same archives, but before it writes.
// The bytes a load would write (the "objects" texts and the images) are summed: a table holds what it
// yields, so more than the archive's own size means rows are made up (a column default added after the
// rows were written stands in every one of them).
std::expected<void, Err> precheck_rows(const sqlite::Db& db, uint64_t archive_size) {
    auto st = sqlite::Stmt::prepare(db, "SELECT type, info, typeof(data), length(data) FROM vyr_project");
    if (!st) return std::unexpected("loadProject: unexpected schema: " + st.error());
    bool have_objects = false;
    uint64_t total = 0;
    while (true) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected("loadProject: bad row: " + db.errmsg());
        if (auto fault = row_fault(*st, type_from_name(st->column_bytes(2)))) return std::unexpected("loadProject: bad row: " + *fault);
        const int64_t data_bytes = sqlite3_column_int64(st->get(), 3);
        if (data_bytes > kMaxValueBytes) return std::unexpected(Err("loadProject: bad row: string or blob too big"));
        std::string_view type = st->column_bytes(0);
        if (type == "objects") {
            if (st->column_type(1) == SQLITE_NULL) return std::unexpected(Err("loadProject: 'objects' row has no project JSON"));
            have_objects = true;
            total += st->column_bytes(1).size();
        } else if (type == "image" && st->column_type(1) != SQLITE_NULL) {
            total += static_cast<uint64_t>(std::max<int64_t>(data_bytes, 0));
        }
        if (total > archive_size)
            return std::unexpected(fmt::format("loadProject: archive would unpack to more than the {} bytes it holds",
                                               archive_size));
    }
    if (!have_objects) return std::unexpected(Err("loadProject: archive has no 'objects' row - project.data would be empty"));
    return {};
}

// Writes files below the project folder through directory handles opened without following links, so no
// key and no link planted in the folder can send a write elsewhere.
class ConfinedWriter {
public:
    // `shown`: the folder named in error texts (the project folder the files are meant for).
    ConfinedWriter(std::string root, std::string shown) : root_(std::move(root)), shown_(std::move(shown)) {}
    ~ConfinedWriter() {
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }
    ConfinedWriter(const ConfinedWriter&) = delete;
    ConfinedWriter& operator=(const ConfinedWriter&) = delete;

    enum class Outcome { written, outside, failed };

    // `rel`: a normalised path below the root. On `failed`, `error` holds the load's error text.
    Outcome write(const std::string& rel, std::string_view bytes, Err& error) {
        auto slash = rel.rfind('/');
        std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        if (dir_fd_ < 0 || dir != dir_rel_) {
            if (dir_fd_ >= 0) ::close(dir_fd_);
            dir_fd_ = -1;
            auto o = open_dir(dir, error);
            if (o != Outcome::written) return o;
            dir_rel_ = dir;
        }
        std::string full = roots::join_path(shown_, rel);
        // A new file, never a write into an existing one: files carried over from the old project are links to
        // its files, and a link found here is replaced, not followed.
        ::unlinkat(dir_fd_, name.c_str(), 0);
        int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = "loadProject: writing " + common::lossy_utf8(full) + ": " + sys_text(errno);
            return Outcome::failed;
        }
        bool ok = common::write_all(fd, bytes);
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            error = "loadProject: writing " + common::lossy_utf8(full) + ": " + sys_text(err);
            return Outcome::failed;
        }
        return Outcome::written;
    }

private:
    Outcome open_dir(const std::string& dir, Err& error) {
        int fd = ::open(root_.empty() ? "." : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto mkdir_failed = [&](int err) {
            error = "loadProject mkdir " + common::lossy_utf8(roots::join_path(shown_, dir)) + ": " + sys_text(err);
            return Outcome::failed;
        };
        if (fd < 0) return mkdir_failed(errno);
        size_t i = 0;
        while (i < dir.size()) {
            size_t j = dir.find('/', i);
            if (j == std::string::npos) j = dir.size();
            std::string comp = dir.substr(i, j - i);
            i = j + 1;
            int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(fd, comp.c_str(), 0777) != 0 && errno != EEXIST) {
                    int err = errno;
                    ::close(fd);
                    return mkdir_failed(err);
                }
                next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) {
                int err = errno;
                struct stat st {};
                bool link = ::fstatat(fd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                ::close(fd);
                if (link) return Outcome::outside;
                return mkdir_failed(err);
            }
            ::close(fd);
            fd = next;
        }
        dir_fd_ = fd;
        return Outcome::written;
    }

    std::string root_, shown_;
    std::string dir_rel_;
    int dir_fd_ = -1;
};

// Writes the unpacked files on writer threads while the rows are being read. A path always goes to the same
// thread, so the writes of one path keep table order; the first failure in table order is the load's error,
// and once a write has failed the rest are dropped. The rows queued at once are bounded in bytes.
class UnpackWriters {
public:
    UnpackWriters(const std::string& root, const std::string& shown, size_t threads) : root_(root) {
        lanes_.resize(threads);
        for (size_t i = 0; i < lanes_.size(); ++i) {
            lanes_[i].writer = std::make_unique<ConfinedWriter>(root, shown);
            try {
                lanes_[i].thread = std::thread([this, i] { run(lanes_[i]); });
            } catch (const std::system_error&) {
                lanes_[i].writer.reset();
                lanes_.resize(i);  // no thread to be had: fewer lanes, or none (then writes run in place)
                break;
            }
        }
        if (lanes_.empty()) inline_writer_ = std::make_unique<ConfinedWriter>(root, shown);
    }
    ~UnpackWriters() { finish(); }
    UnpackWriters(const UnpackWriters&) = delete;
    UnpackWriters& operator=(const UnpackWriters&) = delete;

    // Queues a write; false once a write has failed.
    bool add(size_t row, std::string rel, std::string_view bytes, std::string_view key, bool project_data) {
        Job job{row, std::move(rel), std::string(bytes), std::string(key), project_data};
        if (lanes_.empty()) {
            perform(job, *inline_writer_);
            return !failed_.load();
        }
        Lane& lane = lanes_[std::hash<std::string>{}(job.rel) % lanes_.size()];
        std::unique_lock lk(mu_);
        room_.wait(lk, [&] { return in_flight_ == 0 || in_flight_ + job.bytes.size() <= kBudget || failed_.load(); });
        if (failed_.load()) return false;
        in_flight_ += job.bytes.size();
        lane.queue.push_back(std::move(job));
        more_.notify_all();
        return true;
    }

    // Waits for every queued write; the first failure in table order, if any.
    std::optional<Err> finish() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        more_.notify_all();
        for (auto& lane : lanes_)
            if (lane.thread.joinable()) lane.thread.join();
        std::lock_guard lk(mu_);
        if (!first_error_) return std::nullopt;
        return first_error_->second;
    }

    size_t written() const { return written_.load(); }

private:
    struct Job {
        size_t row;
        std::string rel;
        std::string bytes;
        std::string key;
        bool project_data;
    };
    struct Lane {
        std::deque<Job> queue;
        std::thread thread;
        std::unique_ptr<ConfinedWriter> writer;
    };
    static constexpr size_t kBudget = size_t{64} << 20;  // bytes queued at most

    void run(Lane& lane) {
        while (true) {
            std::unique_lock lk(mu_);
            more_.wait(lk, [&] { return !lane.queue.empty() || done_; });
            if (lane.queue.empty()) return;
            Job job = std::move(lane.queue.front());
            lane.queue.pop_front();
            lk.unlock();
            if (!failed_.load()) perform(job, *lane.writer);
            lk.lock();
            in_flight_ -= job.bytes.size();
            room_.notify_all();
        }
    }

    void perform(const Job& job, ConfinedWriter& writer) {
        Err error;
        if (job.project_data) {
            if (auto w = common::write_file_replace(roots::join_path(root_, "project.data"), job.bytes); !w)
                fail(job.row, "loadProject: writing project.data: " + common::error_text(w.error()));
            return;
        }
        switch (writer.write(job.rel, job.bytes, error)) {
        case ConfinedWriter::Outcome::written:
            written_.fetch_add(1);
            break;
        case ConfinedWriter::Outcome::outside:
            common::log::warn(kMiscTarget, "loadProject: skipping image outside data root: {}", job.key);
            break;
        case ConfinedWriter::Outcome::failed:
            fail(job.row, std::move(error));
            break;
        }
    }

    void fail(size_t row, Err error) {
        std::lock_guard lk(mu_);
        if (!first_error_ || row < first_error_->first) first_error_ = std::make_pair(row, std::move(error));
        failed_.store(true);
        room_.notify_all();
    }

    std::string root_;
    std::mutex mu_;
    std::condition_variable more_, room_;
    std::vector<Lane> lanes_;
    std::unique_ptr<ConfinedWriter> inline_writer_;
    size_t in_flight_ = 0;
    bool done_ = false;
    std::atomic<bool> failed_{false};
    std::optional<std::pair<size_t, Err>> first_error_;
    std::atomic<size_t> written_{0};
};

bool is_kept(std::string_view rel, std::string_view skin) {
    return in_skin_icon_folder(rel, skin) || roots::path_has_prefix(rel, "fenk-icons");
}

}  // namespace

std::optional<std::string> safe_join(std::string_view root, std::string_view key) {
    while (!key.empty() && key.front() == '/') key.remove_prefix(1);
    if (key.empty() || common::names_no_file(key)) return std::nullopt;  // before normalising can drop the NUL
    std::string joined = roots::normalize_lexically(roots::join_path(root, key));
    if (!roots::path_has_prefix(joined, roots::normalize_lexically(root))) return std::nullopt;
    return joined;
}

void clear_previous_assets(const std::string& project_folder, std::string_view skin) {
    std::string assets = roots::join_path(project_folder, "assets");
    struct stat st {};
    if (::stat(assets.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    size_t removed = remove_below(assets, [&](std::string_view rel) { return is_kept(rel, skin); });
    if (removed > 0) common::log::info(kMiscTarget, "loadProject: cleared {} asset(s) from the previous project", removed);
}

std::expected<std::string, std::string> load_project_archive(const std::string& instance, std::string_view skin,
                                                             const std::string& target) {
    auto db = open_archive(target);
    if (!db) return std::unexpected(db.error());
    if (auto fault = not_a_plain_table(*db)) return std::unexpected("loadProject: unexpected schema: " + *fault);
    auto rows = sqlite::Stmt::prepare(*db, "SELECT type, info, data FROM vyr_project");
    if (!rows) return std::unexpected("loadProject: unexpected schema: " + rows.error());
    // One read transaction, so the check and the unpack see the same rows.
    if (auto r = db->exec("BEGIN"); !r) return std::unexpected("loadProject: bad row: " + r.error());
    struct stat archive_st {};
    if (::stat(target.c_str(), &archive_st) != 0) return std::unexpected("loadProject: no such file " + common::lossy_utf8(target));
    if (auto ok = precheck_rows(*db, static_cast<uint64_t>(archive_st.st_size)); !ok) return std::unexpected(ok.error());

    // The new project is built beside the current one, which stays as it is until the new one is complete.
    std::string project = roots::join_path(instance, "project");
    remove_abandoned_stagings(project);
    auto staging = ProjectStaging::create(project);
    if (!staging) return std::unexpected("loadProject mkdir: " + staging.error());
    if (auto kept = staging->carry_over(skin); !kept) return std::unexpected(kept.error());

    std::string project_norm = roots::normalize_lexically(project);
    std::string target_text = common::lossy_utf8(target);
    // One writer thread beside the reader: the writes keep table order (a file and a folder of the same name
    // meet as they would one after the other), and more writers only contend in the file system.
    UnpackWriters writers(staging->path(), project, 1);
    std::string json;
    std::optional<Err> error;
    for (size_t row = 0; !error; ++row) {
        int rc = rows->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            error = "loadProject: bad row: " + db->errmsg();
        } else if (auto fault = row_fault(*rows, rows->column_type(2))) {
            error = "loadProject: bad row: " + *fault;
        } else if (std::string_view type = rows->column_bytes(0); type == "image") {
            if (rows->column_type(1) == SQLITE_NULL || rows->column_type(2) == SQLITE_NULL) continue;
            std::string_view key = rows->column_bytes(1);
            auto dest = safe_join(instance, key);
            std::optional<std::string> rel;
            if (dest) rel = roots::strip_path_prefix(*dest, project_norm);
            if (!rel || rel->empty()) {
                common::log::warn(kMiscTarget, "loadProject: skipping image outside data root: {}", std::string(key));
                continue;
            }
            if (!writers.add(row, std::move(*rel), rows->column_bytes(2), key, false)) break;
        } else if (type == "objects") {
            if (rows->column_type(1) == SQLITE_NULL) {
                error = Err("loadProject: 'objects' row has no project JSON");
                break;
            }
            json.assign(rows->column_bytes(1));
            common::log::info(kMiscTarget, "loadProject: project JSON md5 {} ({} bytes) from {}", md5_hex(json), json.size(),
                              target_text);
            if (!writers.add(row, "project.data", json, {}, true)) break;
        } else {
            common::log::debug(kMiscTarget, "loadProject: ignoring row type {}", common::debug_quote(type));
        }
    }
    // A failed write comes from an earlier row than a failure met here, so it wins.
    if (auto failed = writers.finish()) return std::unexpected(*failed);
    if (error) return std::unexpected(*error);
    size_t images = writers.written();
    (void)db->exec("COMMIT");
    auto cleared = staging->swap_in();
    if (!cleared) return std::unexpected(cleared.error());
    if (*cleared > 0) common::log::info(kMiscTarget, "loadProject: cleared {} asset(s) from the previous project", *cleared);
    common::log::info(kMiscTarget, "loadProject: unpacked project.data + {} image(s) from {}", images, target_text);
    return json;
}

std::expected<std::string, std::string> read_project_json(const std::string& path) {
    auto db = open_archive(path);
    if (!db) return std::unexpected(db.error());
    if (auto fault = not_a_plain_table(*db)) return std::unexpected("loadProject: query failed: " + *fault);
    auto st = sqlite::Stmt::prepare(*db, "SELECT info FROM vyr_project WHERE type = 'objects' ORDER BY rowid DESC LIMIT 1");
    if (!st) return std::unexpected("loadProject: query failed: " + st.error());
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::unexpected(Err("loadProject: archive has no 'objects' row"));
    if (rc != SQLITE_ROW) return std::unexpected("loadProject: query failed: " + db->errmsg());
    int t = st->column_type(0);
    if (t == SQLITE_NULL) return std::unexpected(Err("loadProject: 'objects' row has no project JSON"));
    if (t != SQLITE_TEXT) return std::unexpected(Err("loadProject: query failed: column info is neither TEXT nor NULL"));
    std::string json(st->column_bytes(0));
    if (!common::is_valid_utf8(json)) return std::unexpected(Err("loadProject: query failed: column info is not valid UTF-8"));
    return json;
}

}  // namespace bridge

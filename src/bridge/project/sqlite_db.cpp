/*
 * Wraps SQLite connections and statements in move-only owners that close or finalize their handle
 * on destruction. Both ways of opening hand the new handle to a Db before looking at the result,
 * so a failed open is cleaned up as well. A Stmt borrows its connection, and should be finalized
 * before the Db is closed.
 */
#include "bridge/project/sqlite_db.hpp"

#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "common/file_io.hpp"

namespace bridge::sqlite {
namespace {

// Whether the database header (bytes 18 and 19: write and read format versions) says WAL mode.
bool header_says_wal(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Answering false sends the caller down the ordinary open, which then reports the error in
    // SQLite's words.
    if (fd < 0) return false;
    unsigned char header[20] = {};
    bool wal = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
               (header[18] == 2 || header[19] == 2);
    ::close(fd);
    return wal;
}

// A "file:" URI naming exactly `path` (made absolute), every byte but the unreserved ones escaped.
std::string file_uri(const std::string& path) {
    std::error_code ec;
    // front() needs a non-empty path; open_untrusted has refused an empty one before it gets here.
    std::string abs = path.front() == '/' ? path : std::filesystem::absolute(path, ec).string();
    std::string uri = "file:";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : abs) {
        if (g_ascii_isalnum(static_cast<char>(c)) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            // The high four bits come first: '?' is 0x3F and becomes "%3F". Left as it is, a '?'
            // in a file name would begin the query part, and the "?immutable=1" added later would
            // no longer be read as meant.
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

}  // namespace

std::string plain_file_name(const std::string& path) {
    // A name starting with '/' cannot be mistaken for a URI or a special name. A relative
    // "file:a.db" becomes "./file:a.db".
    if (path.empty() || path.front() == '/') return path;
    return "./" + path;
}

std::expected<Db, std::string> Db::open(const std::string& path, int flags) {
    if (common::names_no_file(path)) return std::unexpected(std::string("path contains a NUL byte"));
    // Clears the URI flag even when the caller has set it, so that the name is taken literally.
    flags &= ~SQLITE_OPEN_URI;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(plain_file_name(path).c_str(), &raw, flags, nullptr);
    // SQLite usually gives back a handle even when opening fails, and it has to be closed; `db`
    // owns it from here on. The message is copied into a string before the early return destroys
    // `db`.
    Db db;
    db.db_ = raw;
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return std::unexpected(msg);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

std::expected<Db, std::string> Db::open_untrusted(const std::string& path, int max_length) {
    if (path.empty() || common::names_no_file(path)) return std::unexpected(std::string("path contains a NUL byte"));
    Db db;
    int rc;
    if (header_says_wal(path)) {
        // Read-only access to a WAL database makes -wal and -shm files that only a writer removes again.
        rc = sqlite3_open_v2((file_uri(path) + "?immutable=1").c_str(), &db.db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                             nullptr);
    } else {
        rc = sqlite3_open_v2(plain_file_name(path).c_str(), &db.db_, SQLITE_OPEN_READONLY, nullptr);
    }
    if (rc != SQLITE_OK) return std::unexpected(std::string(db.db_ ? sqlite3_errmsg(db.db_) : sqlite3_errstr(rc)));
    sqlite3* raw = db.db_;
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    const int off[] = {SQLITE_DBCONFIG_ENABLE_VIEW, SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_TRUSTED_SCHEMA,
                       SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION};
    bool ok = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) == SQLITE_OK;
    // Stops at the first option SQLite refuses. The connection is then closed by `db` rather than
    // handed out with part of the restrictions.
    for (int option : off) ok = ok && sqlite3_db_config(raw, option, 0, nullptr) == SQLITE_OK;
    if (!ok) return std::unexpected(std::string("cannot restrict the database connection"));
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, max_length);
    return db;
}

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        // The connection held so far is closed first, or its handle would be lost; an error from
        // that close is dropped.
        close();
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

std::string Db::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

std::expected<void, std::string> Db::exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    // The text is copied before sqlite3_free, because sqlite3_exec allocates it for the caller.
    // When it left none, the generic text for the code stands in.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(msg);
}

std::expected<void, std::string> Db::close() {
    if (!db_) return {};
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open. On both outcomes db_
    // ends up null, so the destructor's later call does nothing.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        // Has to be read before sqlite3_close_v2, after which the handle must not be used.
        std::string msg = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);  // frees once the stragglers are finalised
        db_ = nullptr;
        return std::unexpected(msg);
    }
    db_ = nullptr;
    return {};
}

std::expected<Stmt, std::string> Stmt::prepare(const Db& db, std::string_view sql) {
    Stmt s;
    // No tail pointer is passed, so just the first statement in `sql` is compiled and text after
    // it is ignored. The length is given, so the view need not end in a NUL.
    int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db.errmsg());
    return s;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        finalize();
        st_ = o.st_;
        o.st_ = nullptr;
    }
    return *this;
}

int Stmt::bind_text(int index, std::string_view text) {
    // A non-null pointer keeps an empty text a text rather than NULL.
    const char* p = text.data() ? text.data() : "";
    // Parameter indexes count from 1, while column_bytes counts columns from 0.
    return sqlite3_bind_text64(st_, index, p, text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int Stmt::bind_blob(int index, std::string_view bytes) {
    // As in bind_text, a null pointer would bind NULL instead of an empty blob.
    const char* p = bytes.data() ? bytes.data() : "";
    return sqlite3_bind_blob64(st_, index, p, bytes.size(), SQLITE_STATIC);
}

int Stmt::finalize() {
    if (!st_) return SQLITE_OK;
    // Repeats the error of the last step if that failed, so a failure code here need not mean that
    // finalizing went wrong; the statement is gone either way.
    int rc = sqlite3_finalize(st_);
    st_ = nullptr;
    return rc;
}

std::string_view Stmt::column_bytes(int i) const {
    // The blob call comes before the length call, since fetching the value may convert it and
    // change its size. The view points into SQLite's memory and ends with the next step, reset or
    // finalize.
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    if (!p || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

}  // namespace bridge::sqlite

/*
 * Owns SQLite connections and prepared statements through Db and Stmt, and turns result codes into
 * error texts where a database is opened, run against or closed and where a statement is prepared.
 * A Stmt is prepared from an open Db, borrows the values bound to it and hands out column bytes as
 * views. Finalize every statement before closing its connection, or close() reports an error.
 */
#include "bridge/sqlite_db.hpp"

#include "common/file_io.hpp"

namespace bridge::sqlite {

// Keeps a relative name from having a special meaning to SQLite: ":memory:" becomes "./:memory:",
// an ordinary file. Empty and absolute paths pass unchanged.
std::string plain_file_name(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return "./" + path;
}

std::expected<Db, std::string> Db::open(const std::string& path, int flags) {
    // SQLite takes a C string, so a NUL would cut the path short and name another file.
    if (common::names_no_file(path)) return std::unexpected(std::string("path contains a NUL byte"));
    flags &= ~SQLITE_OPEN_URI;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(plain_file_name(path).c_str(), &raw, flags, nullptr);
    Db db;
    db.db_ = raw;
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the fuller message; without
        // one only the result code is left to describe.
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return std::unexpected(msg);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        // The old handle must go first, as overwriting db_ would lose it.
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
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(msg);
}

std::expected<void, std::string> Db::close() {
    if (!db_) return {};
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        // A refused close leaves the connection open, so its message is still readable; copy it
        // before the handle is given up.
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
    return sqlite3_bind_text64(st_, index, p, text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int Stmt::bind_blob(int index, std::string_view bytes) {
    const char* p = bytes.data() ? bytes.data() : "";
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy: the bytes must stay in place
    // until the parameter is rebound or the statement finalized.
    return sqlite3_bind_blob64(st_, index, p, bytes.size(), SQLITE_STATIC);
}

int Stmt::finalize() {
    if (!st_) return SQLITE_OK;
    int rc = sqlite3_finalize(st_);
    st_ = nullptr;
    return rc;
}

std::string_view Stmt::column_bytes(int i) const {
    // The view points into SQLite's memory and ends with the next step, reset or finalize. A NULL
    // and an empty blob both come out empty.
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    if (!p || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

}  // namespace bridge::sqlite

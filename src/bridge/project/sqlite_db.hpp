// A thin RAII layer over the SQLite C API, for the project archive.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

namespace bridge::sqlite {

// A path as handed to sqlite3_open_v2: relative paths get a "./" in front so that a name such as
// "file:..." or ":memory:" is always taken as a plain file name (Debian's SQLite interprets URIs even
// without SQLITE_OPEN_URI).
std::string plain_file_name(const std::string& path);

class Db {
public:
    // Opens `path` (never as a URI) with `flags`, extended result codes on and a 5000 ms busy time-out.
    // The error is SQLite's description.
    static std::expected<Db, std::string> open(const std::string& path, int flags);
    // Opens a database that came from elsewhere, read-only, as untrusted input: defensive mode, views,
    // triggers and schema-defined functions off, no text or blob longer than `max_length`. A database in WAL
    // mode is opened as immutable, so no -wal or -shm file is made beside it.
    static std::expected<Db, std::string> open_untrusted(const std::string& path, int max_length);

    Db() = default;
    Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() { close(); }

    sqlite3* get() const { return db_; }
    std::string errmsg() const;
    // Runs one or more statements without results.
    std::expected<void, std::string> exec(const char* sql);
    // Closes the connection; SQLite's error when it could not be closed cleanly.
    std::expected<void, std::string> close();

private:
    sqlite3* db_ = nullptr;
};

class Stmt {
public:
    static std::expected<Stmt, std::string> prepare(const Db& db, std::string_view sql);

    Stmt() = default;
    Stmt(Stmt&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { finalize(); }

    sqlite3_stmt* get() const { return st_; }
    // The bound bytes must stay alive until the next step has run (no copy is made).
    int bind_text(int index, std::string_view text);
    int bind_blob(int index, std::string_view bytes);
    int step() { return sqlite3_step(st_); }
    int reset() { return sqlite3_reset(st_); }
    int finalize();

    int column_type(int i) const { return sqlite3_column_type(st_, i); }
    // Text or blob bytes of a column (empty for NULL).
    std::string_view column_bytes(int i) const;

private:
    sqlite3_stmt* st_ = nullptr;
};

}  // namespace bridge::sqlite

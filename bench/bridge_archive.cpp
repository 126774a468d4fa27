// Project archive save and load of a 5,000-file, 200 MiB project against the bare floor: the same blobs
// inserted into an SQLite table in one transaction (save), and the same files written back from it (load).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bridge/project/archive_load.hpp"
#include "bridge/project/archive_save.hpp"
#include "common/log.hpp"
#include "roots/roots.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5000;
// 209,715,200 bytes, or about 41,943 bytes per file on average.
constexpr size_t kTotal = size_t{200} << 20;

struct Project {
    fs::path base;
    roots::Roots roots;
    std::vector<std::string> rel;  // below project/assets
    std::string json = std::string(256 * 1024, 'j');

    Project() {
        common::log::init_with("warn", false);
        // mkdtemp writes the chosen name over the X characters, so it needs this writable string.
        std::string tmpl = (fs::temp_directory_path() / "qm-bench-archive-XXXXXX").string();
        base = ::mkdtemp(tmpl.data());
        roots.data = (base / "data").string();
        // Load is given only roots.instance, so making it equal to roots.data points it at the
        // directory the files are created in.
        roots.instance = roots.data;
        roots.html = roots.data + "/html";
        std::mt19937_64 rng(42);
        std::vector<size_t> sizes(kFiles);
        double sum = 0;
        std::vector<double> w(kFiles);
        // Each weight lies between 0.2 and 1.8 with a mean of 1, so the sum is near 5,000 and file
        // sizes run from about 8 KB to 75 KB.
        for (auto& x : w) sum += (x = 0.2 + std::uniform_real_distribution<double>(0, 1.6)(rng));
        std::string buf;
        for (int i = 0; i < kFiles; ++i) {
            // The cast drops the fraction of a byte, so the files together fall short of kTotal by
            // about 5,000 bytes at most.
            sizes[i] = static_cast<size_t>(w[i] / sum * kTotal);
            // Spreads the files over 40 directories of 125 each; file 83 becomes
            // img/set3/file83.png.
            std::string r = "img/set" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".png";
            rel.push_back(r);
            fs::path p = fs::path(roots.data) / "project/assets" / r;
            fs::create_directories(p.parent_path());
            buf.resize(sizes[i]);
            // Fills whole 8-byte words with random data, which does not compress. Up to 7 bytes at
            // the end keep what the reused buffer held.
            for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
                uint64_t v = rng();
                std::memcpy(buf.data() + k, &v, 8);
            }
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            (void)!::write(fd, buf.data(), buf.size());
            ::close(fd);
        }
        // The floor's output lies beside the project data and under base, so it stays apart from
        // the project and goes with it in the destructor.
        fs::create_directories(base / "floor");
    }
    ~Project() { fs::remove_all(base); }
    std::string archive() const { return (base / "p.vyr").string(); }
    std::string floor_archive() const { return (base / "floor.vyr").string(); }
    std::string assets() const { return roots.data + "/project/assets"; }
};

Project& project() {
    // Created on first use, which each benchmark does before its loop, so writing the files is not
    // timed. The destructor removes them at program exit.
    static Project p;
    return p;
}

void read_into(const std::string& path, std::string& buf) {
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    // The buffer keeps its capacity between calls, so most files need no new allocation.
    buf.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    // One read may return fewer bytes than asked for, so the loop goes on until the size from
    // fstat is reached, or stops at end of file or an error.
    while (have < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
}

void BM_SaveProject(benchmark::State& state) {
    auto& p = project();
    for (auto _ : state) {
        auto status = bridge::save_project_archive(p.roots, "quorvel", p.json, p.archive());
        // The save reports through a status text; one without "ok" in quotes marks the benchmark
        // as failed.
        if (status.find("\"ok\"") == std::string::npos) state.SkipWithError(status.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_SaveFloor(benchmark::State& state) {
    auto& p = project();
    std::string buf;
    for (auto _ : state) {
        ::unlink(p.floor_archive().c_str());
        sqlite3* db = nullptr;
        sqlite3_open_v2(p.floor_archive().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // With the journal in memory and no syncing, the floor pays for writing the data but not
        // for making it durable.
        sqlite3_exec(db, "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE t (type text, info TEXT, data blob)", nullptr, nullptr, nullptr);
        // Without the explicit transaction SQLite would commit each of the 5,000 inserts on its
        // own.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES ('image', ?1, ?2)", -1, &st, nullptr);
        for (const auto& r : p.rel) {
            read_into(p.assets() + "/" + r, buf);
            // SQLITE_STATIC makes SQLite use the caller's memory without copying it, so r and buf
            // must stay unchanged until the step is done. The next file overwrites buf only after
            // that.
            sqlite3_bind_text(st, 1, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
            sqlite3_bind_blob(st, 2, buf.data(), static_cast<int>(buf.size()), SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        // Must come before sqlite3_close, which refuses to close a connection that still has an
        // open statement.
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_LoadProject(benchmark::State& state) {
    auto& p = project();
    // Written once before the loop, so only the loading is timed.
    bridge::save_project_archive(p.roots, "quorvel", p.json, p.archive());
    for (auto _ : state) {
        auto json = bridge::load_project_archive(p.roots.instance, "quorvel", p.archive());
        if (!json) state.SkipWithError(json.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_LoadFloor(benchmark::State& state) {
    auto& p = project();
    bridge::save_project_archive(p.roots, "quorvel", p.json, p.archive());
    std::string out = (p.base / "floor").string();
    // The directories are made ahead, so the loop has only files to create.
    for (const auto& r : p.rel) fs::create_directories(fs::path(out + "/" + r).parent_path());
    // 0: overwrite the previous files in place (O_TRUNC); 1: write fresh files, their removal not timed;
    // 2: remove the previous files, then write (timed), as a load that replaces a project must.
    const auto mode = state.range(0);
    for (auto _ : state) {
        if (mode == 1) state.PauseTiming();
        if (mode != 0)
            for (const auto& r : p.rel) ::unlink((out + "/" + r).c_str());
        if (mode == 1) state.ResumeTiming();
        sqlite3* db = nullptr;
        sqlite3_open_v2(p.archive().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT type, info, data FROM vyr_project", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            // SQLite types belong to values, not columns, so each row is checked and only those
            // with a blob become files.
            if (sqlite3_column_type(st, 2) != SQLITE_BLOB) continue;
            // Drops the first 16 characters of info. The rest has to match a path in p.rel, since
            // only those directories were created under out.
            std::string dest = out + "/" + (reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + 16);
            // The pointer is valid only until the next step or the finalize, so the blob is
            // written out within this pass.
            const void* data = sqlite3_column_blob(st, 2);
            int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            (void)!::write(fd, data, static_cast<size_t>(sqlite3_column_bytes(st, 2)));
            ::close(fd);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

// Real time is used because waiting for the disk does not count as CPU time. The iteration count
// is fixed since each one moves the whole 200 MiB.
BENCHMARK(BM_SaveFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LoadFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_MAIN();

// Shared set-up of the project archive tests: a data root in a temp folder, log capture, small file helpers.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/calls/call_types.hpp"
#include "bridge/project/save_holds.hpp"
#include "common/log.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "roots/roots.hpp"

namespace bridge_test {

namespace fs = std::filesystem;

using test_support::put;
using test_support::slurp;

using test_support::LogCapture;

// A temp data root with an instance folder (slot 0, or another slot when asked).
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { make_roots(0); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    void make_roots(uint32_t slot) {
        if (base_.empty()) {
            std::string tmpl = (fs::temp_directory_path() / "qm-bridge2-XXXXXX").string();
            base_ = ::mkdtemp(tmpl.data());
        }
        roots_.data = (base_ / "data").string();
        roots_.app = base_.string();
        roots_.html = roots_.data + "/html";
        roots_.temp = base_.string();
        roots_.storage = roots_.data + "/config";
        roots_.instance_index = slot;
        roots_.instance = slot == 0 ? roots_.data : roots_.data + "/instances/" + std::to_string(slot);
        fs::create_directories(roots_.html);
        fs::create_directories(project());
        ctx_.roots = &roots_;
    }

    fs::path base() const { return base_; }
    fs::path project() const { return fs::path(roots_.instance) / "project"; }
    fs::path assets() const { return project() / "assets"; }

    fs::path base_;
    roots::Roots roots_;
    bridge::CallContext ctx_;
};

// Builds archives row by row with the SQLite API, for fixtures the writer would never produce.
class RawArchive {
public:
    explicit RawArchive(const std::string& path, const char* create_sql =
                                                     "CREATE TABLE vyr_project (type, info, data)") {
        sqlite3_open(path.c_str(), &db_);
        if (create_sql) sqlite3_exec(db_, create_sql, nullptr, nullptr, nullptr);
    }
    ~RawArchive() { sqlite3_close(db_); }
    // Runs one INSERT with literal SQL values, e.g. row("'image'", "'/project/assets/a'", "x'00'").
    RawArchive& row(const std::string& type, const std::string& info, const std::string& data) {
        std::string sql = "INSERT INTO vyr_project (type, info, data) VALUES (" + type + "," + info + "," + data + ")";
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        return *this;
    }

    RawArchive& exec(const std::string& sql) {
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        return *this;
    }

private:
    sqlite3* db_ = nullptr;
};

// An archive test with a short hold wait and no holds left over before or after it.
class HoldsTest : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        bridge::set_hold_wait_limit(std::chrono::milliseconds(200));
        drop_all_holds();
    }
    void TearDown() override {
        drop_all_holds();
        bridge::set_hold_wait_limit(std::chrono::milliseconds(15000));
        ArchiveTest::TearDown();
    }
    static void drop_all_holds() {
        while (bridge::save_holds().count() > 0) bridge::release_project_hold();
    }
    static void hold(int n) {
        for (int i = 0; i < n; ++i) bridge::save_holds().hold();
    }
};

}  // namespace bridge_test

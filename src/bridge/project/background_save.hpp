// The background project save behind the commands save_project_raw and save_project_async. The host runs
// the job on the blocking pool and answers the command with the job's status text.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "host/core/types.hpp"
#include "roots/roots.hpp"

namespace bridge {

// One save hold owed by a job: released exactly once, by settle() or else when the owner is destroyed.
class OwedHold {
public:
    explicit OwedHold(bool owed = false) : owed_(owed) {}
    OwedHold(OwedHold&& o) noexcept : owed_(o.owed_) { o.owed_ = false; }
    OwedHold& operator=(OwedHold&& o) noexcept;
    OwedHold(const OwedHold&) = delete;
    OwedHold& operator=(const OwedHold&) = delete;
    ~OwedHold() { settle(); }
    void settle() noexcept;
    bool owed() const { return owed_; }

private:
    bool owed_ = false;
};

// The input of one background save. Owns one save hold when release_hold is true; releases it exactly
// once (after the job, or when discarded unrun). Move-only.
struct SaveJob {
    roots::Roots roots;
    std::string json;
    std::string archive_path;  // exactly as the caller gave it
    OwedHold hold;
    bool release_hold() const { return hold.owed(); }
};

// Steps 1-6 of save_project_raw: settles the hold from "x-vyr-hold" and parses the raw body (the archive
// path, one line feed, the project text). `raw_body` is empty when the page sent JSON instead.
std::expected<SaveJob, std::string> save_job_from_raw(const roots::Roots& roots, const std::optional<std::string>& raw_body,
                                                      const host::Headers& headers);
// save_project_async: no hold travels with the job.
SaveJob save_job_from_args(const roots::Roots& roots, std::string json, std::string project_path);

// Blocking: under ProjectLock writes project.data, then the archive; releases the job's hold. Answers the
// ProjectStatus text (a failed save is reported inside it). Only running out of memory can make it throw,
// and the hold is released even then.
std::string save_project_job(SaveJob& job);

}  // namespace bridge

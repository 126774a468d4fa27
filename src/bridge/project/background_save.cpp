#include "bridge/project/background_save.hpp"

#include <glib.h>

#include "bridge/project/archive_save.hpp"
#include "bridge/project/project_files.hpp"
#include "bridge/project/project_lock.hpp"
#include "bridge/project/project_status.hpp"
#include "bridge/project/save_holds.hpp"
#include "common/text.hpp"
#include "common/log.hpp"

namespace bridge {
namespace {

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> header_value(const host::Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (same_name_ignoring_case(k, name)) return std::string_view(v);
    return std::nullopt;
}

// Where the body stops being UTF-8, for the error text.
std::string utf8_fault(std::string_view body) {
    return "invalid utf-8 sequence at byte " + std::to_string(common::utf8_valid_prefix(body));
}

}  // namespace

OwedHold& OwedHold::operator=(OwedHold&& o) noexcept {
    if (this != &o) {
        settle();
        owed_ = o.owed_;
        o.owed_ = false;
    }
    return *this;
}

void OwedHold::settle() noexcept {
    if (owed_) {
        owed_ = false;
        release_project_hold();
    }
}

std::expected<SaveJob, std::string> save_job_from_raw(const roots::Roots& roots, const std::optional<std::string>& raw_body,
                                                      const host::Headers& headers) {
    // Settle the caller's hold first: it travels with the job only for exactly "1"; otherwise it is
    // released now. On every failure below, `hold` releases it when it goes out of scope.
    auto flag = header_value(headers, "x-vyr-hold");
    OwedHold hold(flag && *flag == "1");
    if (!hold.owed()) release_project_hold();

    if (!raw_body) return std::unexpected(std::string("saveProject: expected a raw body"));
    const std::string& body = *raw_body;
    if (!common::is_valid_utf8(body))
        return std::unexpected("saveProject: body is not UTF-8: " + utf8_fault(body));
    auto lf = body.find('\n');
    if (lf == std::string::npos) return std::unexpected(std::string("saveProject: body has no path line"));
    return SaveJob{roots, body.substr(lf + 1), body.substr(0, lf), std::move(hold)};
}

SaveJob save_job_from_args(const roots::Roots& roots, std::string json, std::string project_path) {
    return SaveJob{roots, std::move(json), std::move(project_path), OwedHold(false)};
}

std::string save_project_job(SaveJob& job) {
    // Lock order: ProjectLock, then the guard of SaveHolds (taken when the hold is settled).
    ProjectGuard lock = lock_project();
    struct Settle {
        OwedHold& h;
        ~Settle() { h.settle(); }
    } settle{job.hold};
    if (auto w = write_text_file(job.roots, "../project/project.data", job.json); !w) {
        common::log::error(kMiscTarget, "saveProject: {}", w.error());
        return status_error(w.error());
    }
    return save_project_archive(job.roots, archive_skin(), job.json, job.archive_path);
}

}  // namespace bridge

// Building a new project folder beside the current one, and putting it in place only once it is complete,
// so that a load failing at any point leaves the current project as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace bridge {

// A folder built beside the project folder (a hidden sibling ".project-load-XXXXXX"); removed with all it
// holds when the load ends, whether or not it was swapped in.
class ProjectStaging {
public:
    // Creates the sibling (and the project folder's parent when missing). The error is the system's.
    static std::expected<ProjectStaging, std::string> create(const std::string& project);

    ProjectStaging(ProjectStaging&& o) noexcept;
    ProjectStaging& operator=(ProjectStaging&&) = delete;
    ProjectStaging(const ProjectStaging&) = delete;
    ~ProjectStaging();

    const std::string& path() const { return path_; }

    // Links into the new folder what a load keeps of the current project: everything outside assets/ and,
    // in assets/, the kept folders (icons/<skin> and fenk-icons). Files are hard links, so whatever writes
    // into the new folder must replace a file rather than write into it. The error names the file.
    std::expected<void, std::string> carry_over(std::string_view skin);

    // Exchanges the new folder with the current one (or moves it in place when there is none), then
    // removes the old project. Answers how many of the old project's asset files were not carried over.
    std::expected<size_t, std::string> swap_in();

private:
    ProjectStaging(std::string project, std::string path) : project_(std::move(project)), path_(std::move(path)) {}

    std::string project_;  // the project folder itself (a link to it resolved)
    std::string path_;
    size_t carried_ = 0;   // files linked over, which the old tree still holds too
};

// Removes the folders that loads killed midway left beside `project`.
void remove_abandoned_stagings(const std::string& project);

// Removes a folder's files (never following links; on a few threads) and then its folders, deepest first,
// except what `keep` (given paths relative to `folder`) says to keep; folders still holding something stay.
// Answers how many files were removed.
size_t remove_below(const std::string& folder, const std::function<bool(std::string_view rel)>& keep);

}  // namespace bridge

// New files written beside their destination and moved over it only when the content is good. Until then
// the destination is untouched; every other way out removes the file.
//
// Every such temporary file is named "{prefix}{12 random lowercase hex digits}{suffix}" and its writer holds an
// exclusive lock on it (flock) for as long as it exists. A file of exactly that form whose lock is free was
// left by a writer that was killed: the next write to the same destination removes it. Any other name is
// the user's and never touched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace common {

// The length of the random part of a temporary name.
inline constexpr std::size_t kTempRandomDigits = 12;

struct LockedTemp {
    std::string path;
    int fd = -1;  // open for writing; holds the lock until closed
};

// Creates "{prefix}{12 random hex digits}{suffix}" exclusively (no symbolic link followed, never an existing
// file) with `mode` less the umask, and locks it. `prefix` includes the folder. Until release_temp, the file
// is one that remove_running_temps removes; once the process is ending, creation fails (operation_canceled).
std::expected<LockedTemp, std::error_code> create_locked_temp(std::string_view prefix, std::string_view suffix,
                                                              mode_t mode = 0666);
// The writer is done with its temporary file at `path`: renamed into place or removed.
void release_temp(const std::string& path);
// Removes the regular files named exactly "{prefix}{12 lowercase hex digits}{suffix}" whose lock is free; the
// paths removed.
std::vector<std::string> remove_abandoned_temps(std::string_view prefix, std::string_view suffix);

class TempSibling {
public:
    // Removes the files of killed writers to `dest`, then creates "{dest}.{random}{suffix}" with
    // create_locked_temp.
    static std::expected<TempSibling, std::error_code> create(const std::string& dest, std::string_view suffix);

    TempSibling(TempSibling&& other) noexcept;
    TempSibling& operator=(TempSibling&& other) noexcept;
    TempSibling(const TempSibling&) = delete;
    TempSibling& operator=(const TempSibling&) = delete;
    // Removes the file unless it was committed.
    ~TempSibling();

    // Appends all of `bytes` (short writes and interruptions retried).
    std::expected<void, std::error_code> write(std::string_view bytes);
    // Flushes to disk, closes and renames over the destination. On failure the file is removed.
    std::expected<void, std::error_code> commit();
    // Closes and removes the file; also what the destructor does.
    void discard();

    const std::string& path() const { return temp_; }
    const std::string& dest() const { return dest_; }
    bool open() const { return fd_ >= 0; }

private:
    TempSibling(std::string dest, std::string temp, int fd);

    std::string dest_;
    std::string temp_;
    int fd_ = -1;
};

// The process is ending normally: removes the temporary files of every writer still running, and no writer
// starts after it. end_process runs it; so does exit().
void remove_running_temps();

}  // namespace common

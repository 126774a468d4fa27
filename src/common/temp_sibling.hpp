// A new file written piece by piece beside its destination and moved over it only when the caller says
// the content is good. Until then the destination is untouched; every other way out removes the file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

class TempSibling {
public:
    // Creates "{dest}.{random}{suffix}" exclusively (no symbolic link followed, never an existing file),
    // mode 0666 less the umask.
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

// Removes every temporary file still open (the process is ending); registered to run at exit.
void remove_open_temp_siblings();

}  // namespace common

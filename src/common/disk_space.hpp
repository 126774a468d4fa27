// The free space downloads may use, shared by every download of the process. A running download holds a
// claim on the file system its file lies on (known by its device number): the bytes it announced and has
// not written yet count against the free space every other download sees, and no write may leave less than
// the claim's reserve free. open, hold_total and before_write take a lock around a statvfs call: call them
// where waiting for the disk is fine. written, release and the destructor take no lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace common {

// Why a claim refused: the bytes it could see free (the file system's free space less what other claims
// hold), or, when the free space could not be read, the system's error number.
struct SpaceShortage {
    std::uint64_t free = 0;
    int error = 0;
};

class SpaceClaim {
public:
    // A claim with nothing held on the file system of `folder`, keeping `reserve` bytes free; the system's
    // error number when the folder cannot be examined.
    static std::expected<SpaceClaim, int> open(const std::string& folder, std::uint64_t reserve);

    SpaceClaim(SpaceClaim&& other) noexcept;
    SpaceClaim& operator=(SpaceClaim&& other) noexcept;
    SpaceClaim(const SpaceClaim&) = delete;
    SpaceClaim& operator=(const SpaceClaim&) = delete;
    ~SpaceClaim();  // what it still holds goes back

    // The file will hold `total` bytes in all: holds room for what is not written yet, or refuses when that
    // room and the reserve are not free beside what other claims hold.
    std::expected<void, SpaceShortage> hold_total(std::uint64_t total);
    // Before writing `bytes`: refuses unless they leave the reserve and every other claim's room free. What
    // they need beyond the room held is held until written() is called.
    std::expected<void, SpaceShortage> before_write(std::uint64_t bytes);
    // After a write of `bytes` (whether or not it succeeded): they count as written, no longer held.
    void written(std::uint64_t bytes);
    // Gives back what is held; the claim holds nothing more (the download has ended).
    void release();

    std::uint64_t held() const { return held_; }

private:
    SpaceClaim(std::string folder, std::atomic<std::uint64_t>* all, std::uint64_t reserve);

    // A claim is used by one thread at a time; `all` is what every claim on its file system holds.
    std::string folder_;
    std::atomic<std::uint64_t>* all_ = nullptr;
    std::uint64_t reserve_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace common

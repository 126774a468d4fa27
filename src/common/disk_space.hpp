// The free space downloads may use, shared by every download of the process. A running download holds a
// claim on the file system its file lies on (known by its device number): the bytes it announced and has
// not written yet count against the free space every other download sees, and no write may leave less than
// the claim's reserve free. The bookkeeping takes a lock around a statvfs call: never use a claim on a
// thread that must not wait for the disk.
#pragma once

#include <sys/types.h>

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

    std::uint64_t reserve() const { return reserve_; }
    std::uint64_t held() const;

private:
    SpaceClaim(std::string folder, dev_t dev, std::uint64_t reserve);
    void release();

    std::string folder_;
    dev_t dev_ = 0;
    std::uint64_t reserve_ = 0;
    std::uint64_t held_ = 0;     // guarded by the ledger's lock
    std::uint64_t written_ = 0;  // guarded by the ledger's lock
    bool live_ = false;
};

}  // namespace common

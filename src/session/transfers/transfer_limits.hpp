// The transfers' limits in one place (their times are in SessionTimings).
#pragma once

#include <cstddef>
#include <cstdint>

namespace session {

struct TransferLimits {
    // The largest project a download accepts (the stream's size field holds no more).
    std::uint64_t download_bytes = 0xFFFFFFFFull;
    // The room a download leaves free on the destination's file system.
    std::uint64_t disk_reserve = std::uint64_t{32} << 20;
    // Peer text quoted in errors, ticks and log lines is cut to this many bytes (at a character boundary).
    std::size_t quote_bytes = 256;

    // An upload's chunk, one QueryFileWrite each; the next is read while one is on the wire, so two are held.
    std::size_t upload_chunk = 524288;
    // A server copy's chunk, one QueryFileWrite each, and the step of its progress messages.
    std::size_t copy_chunk = 131072;
    // A fast download's block: one `dd` command each, its gzip and base64 answer in one reply.
    std::size_t fast_block = 262144;
    // Fast download blocks asked for ahead, and received blocks waiting for the disk: the server stays busy.
    std::size_t fast_in_flight = 4;
    // Stream download bytes gathered before one write: few large writes, each hashed beside its store.
    std::size_t part_batch = std::size_t{1} << 20;
    // Batches queued for the writer beyond the one being gathered: memory stays bounded on a slow disk.
    std::size_t part_batches_queued = 2;
    // Download stream bytes that may wait for the writer before the link stops being read: with the batches,
    // a few MiB between socket and disk at most.
    std::size_t stream_queued = std::size_t{1} << 20;
};

inline constexpr TransferLimits kTransferLimits{};

}  // namespace session

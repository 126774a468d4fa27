/*
 * Grants exclusive use of transfer slots through claims whose destruction runs a closure that
 * gives the slot back, so a coroutine that returns early still frees it.
 */
#include "session/transfers/transfer_guard.hpp"

namespace session {

std::optional<TransferGuard::Claim> TransferGuard::claim_upload() {
    bool idle = false;
    if (!upload_running_.compare_exchange_strong(idle, true)) return std::nullopt;
    // A cancel that saw the previous upload running may store its request after that upload's
    // release; clearing again here keeps the leftover from stopping this one.
    upload_cancel_.store(false);
    return Claim([this] {
        upload_cancel_.store(false);
        upload_running_.store(false);
    });
}

bool TransferGuard::request_upload_cancel() {
    const bool running = upload_running_.load();
    if (running) upload_cancel_.store(true);
    return running;
}

std::optional<TransferGuard::Claim> TransferGuard::claim_copy() {
    if (copy_busy_.exchange(true)) return std::nullopt;
    return Claim([this] { copy_busy_.store(false); });
}

std::optional<TransferGuard::Claim> TransferGuard::claim_destination(const std::string& dest) {
    std::lock_guard lk(dest_mu_);
    if (!destinations_.insert(dest).second) return std::nullopt;
    return Claim([this, dest] {
        std::lock_guard lk(dest_mu_);
        destinations_.erase(dest);
    });
}

TransferGuard& transfer_guard() {
    static TransferGuard* g = new TransferGuard;  // outlives every transfer, even at exit
    return *g;
}

}  // namespace session

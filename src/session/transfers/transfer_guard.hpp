// Which transfers run now: the project upload and its cancel request, the copy to the server, the
// destinations of downloads. One per program, kept with the transfers; a claim ends with its scope.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace session {

class TransferGuard {
public:
    // Held while a transfer runs; its end frees what it claimed.
    class Claim {
    public:
        explicit Claim(std::function<void()> release) : release_(std::move(release)) {}
        Claim(Claim&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (release_) release_();
        }

    private:
        std::function<void()> release_;
    };

    // None while an upload runs. A new upload starts with its cancel request cleared; at its end the
    // request is cleared before the upload counts as ended.
    std::optional<Claim> claim_upload();
    bool upload_running() const { return upload_running_.load(); }
    bool upload_cancel_requested() const { return upload_cancel_.load(); }
    // Asks a running upload to stop; whether one was running.
    bool request_upload_cancel();

    // One copy to the server at a time.
    std::optional<Claim> claim_copy();
    bool copy_busy() const { return copy_busy_.load(); }

    // One download per destination (its bytes as given) at a time.
    std::optional<Claim> claim_destination(const std::string& dest);

private:
    std::atomic<bool> upload_running_{false};
    std::atomic<bool> upload_cancel_{false};
    std::atomic<bool> copy_busy_{false};
    std::mutex dest_mu_;
    std::set<std::string> destinations_;
};

TransferGuard& transfer_guard();

}  // namespace session

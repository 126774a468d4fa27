// One use of the desktop's Secret Service: an encrypted session opened for it and closed when the object
// goes away, so nothing stays open on the service between commands. Item operations never unlock and never
// show a prompt of their own.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/wallet_format.hpp"

namespace desktop {

class WalletConnection {
public:
    // connect_wallet: the session bus, the service and an encrypted session ("plain" is refused).
    static std::expected<std::unique_ptr<WalletConnection>, std::string> open();
    ~WalletConnection();
    WalletConnection(const WalletConnection&) = delete;
    WalletConnection& operator=(const WalletConnection&) = delete;

    // wallet_lookup: the secret of the one item of the entry, or nothing when there is none.
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view service_name,
                                                                  std::string_view entry);
    // wallet_store: the entry's item holds the value afterwards (created in the default collection).
    std::expected<void, std::string> store(std::string_view service_name, std::string_view entry,
                                           std::string_view value);
    // wallet_delete: no item is no failure.
    std::expected<void, std::string> remove(std::string_view service_name, std::string_view entry);

    // The object path of the open session (for tests that check it goes away).
    std::string session_path() const;

    struct Impl;

private:
    explicit WalletConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The failure text of a Secret Service failure: "Secret Service: {description}".
std::string secret_service_error(std::string_view description);

}  // namespace desktop

/*
 * Keeps a text in a single wallet item, or, when it needs several items or would itself pass for a
 * header, in numbered part items with a header under the entry's name. Reading fetches the entry
 * and, if it is a header, joins the parts it counts. Writing looks up the old value first, stores
 * the new one, and last removes the parts that only the old one used. Both check the entry name
 * before touching the wallet and stop at the first error.
 */
#include "desktop/wallet_value.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/wallet_format.hpp"
#include "desktop/wallet_service.hpp"

namespace desktop {

std::expected<std::optional<std::string>, std::string> secret_read_value(WalletConnection& wallet,
                                                                         std::string_view service_name,
                                                                         std::string_view entry) {
    if (auto bad = wallet_name_error(entry)) return std::unexpected(std::move(*bad));
    auto head = wallet.lookup(service_name, entry);
    // Covers three outcomes at once: a failed lookup, an entry with no item, and a plain value
    // that needs no joining.
    if (!head || !*head || !is_wallet_header(**head)) return head;
    const uint64_t count = std::min<uint64_t>(wallet_header_count(**head), kWalletMaxParts);
    std::string joined;
    for (uint64_t i = 1; i <= count; ++i) {
        auto part = wallet.lookup(service_name, wallet_part_name(entry, i));
        if (!part) return std::unexpected(part.error());
        if (!*part) return std::unexpected(fmt::format("{}: part {} missing", entry, i));
        joined += **part;
    }
    return std::optional<std::string>(std::move(joined));
}

std::expected<void, std::string> secret_write_value(WalletConnection& wallet, std::string_view service_name,
                                                    std::string_view entry, std::string_view value) {
    if (auto bad = wallet_name_error(entry)) return std::unexpected(std::move(*bad));
    auto old = wallet.lookup(service_name, entry);
    if (!old) return std::unexpected(old.error());
    // A header written elsewhere may claim any count; parts beyond the largest we write are not ours.
    const uint64_t old_parts =
        *old && is_wallet_header(**old) ? std::min<uint64_t>(wallet_header_count(**old), kWalletMaxParts) : 0;

    size_t written = 0;
    if (value.empty()) {
        if (auto r = wallet.remove(service_name, entry); !r) return r;
    } else {
        auto parts = split_wallet_value(value);
        if (parts.size() > kWalletMaxParts) return std::unexpected(std::string("value too long"));
        // A short value that itself looks like a header goes through the part layout, or it would read
        // back as one.
        if (parts.size() == 1 && !is_wallet_header(value)) {
            if (auto r = wallet.store(service_name, entry, value); !r) return r;
        } else {
            for (size_t i = 0; i < parts.size(); ++i) {
                if (auto r = wallet.store(service_name, wallet_part_name(entry, i + 1), parts[i]); !r) return r;
            }
            // Stored after the parts, so a new entry whose write stops midway has no header that
            // counts absent parts.
            if (auto r = wallet.store(service_name, entry, wallet_header(parts.size())); !r) return r;
            written = parts.size();
        }
    }
    // With 5 old parts and 2 new ones this removes parts 3 to 5. After a plain or empty value
    // `written` is still 0, so removal starts at part 1.
    for (uint64_t i = written + 1; i <= old_parts; ++i) {
        if (auto r = wallet.remove(service_name, wallet_part_name(entry, i)); !r) return r;
    }
    return {};
}

}  // namespace desktop

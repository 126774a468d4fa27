/*
 * Builds the error texts: io() turns an error code into its detail text once, and to_text() later
 * adds the prefix for the kind.
 */
#include "kelvo/error.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

namespace kelvo {

std::string io_error_text(std::error_code ec) {
    // Tested first, since eof would otherwise give Asio's own message. On Linux, a refused
    // connection reads "Connection refused (os error 111)".
    if (ec == asio::error::eof) return "early eof";
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == asio::system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

KelvoError KelvoError::io(std::error_code ec) { return {Kind::Io, io_error_text(ec)}; }

std::string KelvoError::to_text() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + text_;
        case Kind::Disconnected: return "Disconnected: " + text_;
        case Kind::InvalidFrame: return "Invalid frame: " + text_;
        case Kind::AuthFailed: return "Authentication failed: " + text_;
    }
    return text_;
}

}  // namespace kelvo

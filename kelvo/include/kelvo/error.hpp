// The error type of the whole client library.
#pragma once

#include <string>
#include <system_error>

namespace kelvo {

class KelvoError {
public:
    enum class Kind { Io, Disconnected, InvalidFrame, AuthFailed };

    // An operating-system or socket error; eof reads as "early eof".
    static KelvoError io(std::error_code ec);
    // An I/O failure of our own that has no error code ("could not resolve to any address").
    static KelvoError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
    static KelvoError disconnected(std::string text) { return {Kind::Disconnected, std::move(text)}; }
    static KelvoError invalid_frame(std::string text) { return {Kind::InvalidFrame, std::move(text)}; }
    static KelvoError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The variant's own text, without the kind's prefix.
    const std::string& detail() const { return text_; }
    // "I/O error: {}", "Disconnected: {}", "Invalid frame: {}", "Authentication failed: {}".
    std::string to_text() const;

    bool operator==(const KelvoError&) const = default;

private:
    KelvoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// "{} (os error {})" for an OS error number, "early eof" for an end of stream, else the error's message.
std::string io_error_text(std::error_code ec);

}  // namespace kelvo

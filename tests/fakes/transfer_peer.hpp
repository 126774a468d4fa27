// The transfer side of a fake Vyr server, on the answering fake server: the project database and its md5,
// named files written in chunks, the commit, the download stream, the shell commands of the fast download
// and of the logic handling, and faults. Written from the protocol description; shares no code with the
// program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "support/gzip.hpp"

namespace transfer_peer {

using kelvo_fake::Bytes;

inline constexpr std::uint32_t kDbDownload = 1010006, kDbMd5 = 1010007, kDbMaxSize = 1010008,
                               kFileDelete = 1010012, kFileCreate = 1010013, kFileWrite = 1010014,
                               kFileMd5 = 1010015, kDbChange = 1010016, kDownloadData = 1010022,
                               kShell = 1010024;
inline constexpr std::uint8_t kResponse = 2;
inline constexpr std::uint8_t kKindChar = 2, kKindUChar = 3, kKindUInt = 7, kKindULong = 9, kKindString = 12,
                              kKindBinary = 13;

Bytes string_reply(std::uint32_t param_id, const std::string& text);
Bytes binary_frame(std::uint32_t param_id, const std::string& data);
// {"err":..,"info":..} as the server writes it.
std::string json_reply(const std::string& err, const std::string& info);
std::string md5_hex(const std::string& bytes);
using test_support::gzip;
std::string base64(const std::string& bytes);

class TransferPeer {
public:
    // Installs itself as the fake's responder.
    explicit TransferPeer(kelvo_fake::FakeServer& fake);

    // The server's project database.
    void set_db(std::string bytes);
    std::string db();
    std::map<std::string, std::string> files();
    // Commands received on the shell parameter, in order.
    std::vector<std::string> shell_commands();
    // Frames received per parameter id.
    int count(std::uint32_t param_id);

    // Answers before the built-in ones: a value (even empty: silence) replaces the peer's own answer.
    using Intercept = std::function<std::optional<Bytes>(const kelvo_fake::Received&)>;
    void set_intercept(Intercept f);

    // Built-in behaviour, adjustable by tests.
    struct Knobs {
        std::uint32_t max_size = 0xFFFFFFFF;
        bool md5_upper = false;                  // md5 replies in capital letters, with a line feed
        bool sorvan = true, mono = true;         // logic engines running now
        bool start_brings_mono = true;           // "-start mono" starts the legacy engine
        bool logic_check_fails = false;          // the check reports a server error
        std::size_t stream_piece = 65536;        // data bytes per stream frame
        std::uint8_t stream_code = 0;            // completion code of the stream
        bool stream_code_as_char = false;
        bool gzip_available = true;
        std::function<void()> on_chunk;          // runs when a file chunk arrives (before the answer)
        std::size_t staged_reserve = 0;          // room made for a file at its first chunk (no regrowth)
    };
    Knobs knobs();
    void set_knobs(Knobs k);

    // The stream that QueryDbDownload with `local_md5` would produce: size, data pieces, completion code.
    Bytes stream_for(const std::string& local_md5);
    // The reply text of a fast-download shell command, or none when the command is not one of them.
    std::optional<std::string> fast_reply(const std::string& command);

private:
    Bytes answer(const kelvo_fake::Received& r);
    Bytes shell(const std::string& cmd);
    // Digests kept until the content changes (large files are hashed once).
    const std::string& db_md5_locked();
    const std::string& file_md5_locked(const std::string& name);

    kelvo_fake::FakeServer& fake_;
    std::mutex mu_;
    std::string db_;
    std::string db_md5_;
    Bytes stream_;  // the download stream of db_, built once
    std::map<std::string, std::string> file_md5_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> shell_;
    std::map<std::uint32_t, int> counts_;
    Intercept intercept_;
    Knobs knobs_;
};

}  // namespace transfer_peer

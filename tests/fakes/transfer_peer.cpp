/*
 * Plays the far end of database and file transfers for a fake server, with the database and the
 * staged files held in memory. Each request enters through answer(), which counts it, lets an
 * intercept reply first and otherwise chooses the reply by param_id. Shell commands and downloads
 * go to functions that take mu_ themselves; the rest is handled in answer() under that lock.
 * Digests and the encoded download stream are cached, so whatever changes the bytes or settings
 * behind them has to drop or replace the cached value.
 */
#include "transfer_peer.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace transfer_peer {
namespace {

// A String payload as text: the terminating NUL bytes dropped.
std::string text_of(const Bytes& b) {
    std::string s(b.begin(), b.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// The value travels in the frame's own number field and there is no payload; string_reply uses
// that field for the payload's size.
Bytes small_reply(std::uint8_t kind, std::uint32_t param_id, std::uint32_t v) {
    return kelvo_fake::encode(kResponse, kind, param_id, v);
}

constexpr std::string_view kDbPath = "/home/quorvel/vyr/bin/data/db/kelvo.db";
constexpr std::string_view kLogicCheck = "pgrep -x Sorvan";
constexpr std::string_view kGuardian = "/quorvel/bin/quorvel_guardian";

}  // namespace

// The terminating NUL is part of the payload and is counted: "abc" is sent as 4 bytes with the
// size 4.
Bytes string_reply(std::uint32_t param_id, const std::string& text) {
    Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    return kelvo_fake::encode(kResponse, kKindString, param_id, static_cast<std::uint32_t>(payload.size()), payload);
}

Bytes binary_frame(std::uint32_t param_id, const std::string& data) {
    return kelvo_fake::binary(kResponse, param_id, Bytes(data.begin(), data.end()));
}

// The error code is text, not a number, with "0" for success. ordered_json keeps the fields in the
// order they are set.
std::string json_reply(const std::string& err, const std::string& info) {
    nlohmann::ordered_json j;
    j["err"] = err;
    j["info"] = info;
    return j.dump();
}

std::string md5_hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        // High half first, so the byte 0x0f becomes "0f" and the digest always has two digits per
        // byte.
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
    }
    return s;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 4 * 2 + 1 = 9. The call returns 8, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TransferPeer::TransferPeer(kelvo_fake::FakeServer& fake) : fake_(fake) {
    // The responder keeps `this`, so the peer must stay alive and in place for as long as the fake
    // may call it.
    fake_.set_responder([this](const kelvo_fake::Received& r) { return answer(r); });
}

void TransferPeer::set_db(std::string bytes) {
    std::lock_guard lk(mu_);
    db_ = std::move(bytes);
    // Both caches were made from the old bytes.
    db_md5_.clear();
    stream_.clear();
}

// An empty db_md5_ means not computed yet. The caller must hold mu_, also while it uses the
// returned reference.
const std::string& TransferPeer::db_md5_locked() {
    if (db_md5_.empty()) db_md5_ = md5_hex(db_);
    return db_md5_;
}
std::string TransferPeer::db() {
    std::lock_guard lk(mu_);
    return db_;
}
std::map<std::string, std::string> TransferPeer::files() {
    std::lock_guard lk(mu_);
    return files_;
}
std::vector<std::string> TransferPeer::shell_commands() {
    std::lock_guard lk(mu_);
    return shell_;
}
int TransferPeer::count(std::uint32_t id) {
    std::lock_guard lk(mu_);
    // An id that was never received is entered here with the count 0.
    return counts_[id];
}
void TransferPeer::set_intercept(Intercept f) {
    std::lock_guard lk(mu_);
    intercept_ = std::move(f);
}
TransferPeer::Knobs TransferPeer::knobs() {
    std::lock_guard lk(mu_);
    return knobs_;
}
void TransferPeer::set_knobs(Knobs k) {
    std::lock_guard lk(mu_);
    knobs_ = std::move(k);
    // The piece size and the end code are baked into the cached stream, so it has to be built
    // again.
    stream_.clear();
}

Bytes TransferPeer::stream_for(const std::string& local_md5) {
    std::lock_guard lk(mu_);
    // The client already has this database: a single frame with the value 1 answers it and no data
    // follows.
    if (local_md5 == db_md5_locked()) return small_reply(kKindUChar, kDbDownload, 1);
    // Copied with one memcpy: a copy construction of Bytes goes byte by byte (see kelvo::append).
    Bytes copy;
    if (!stream_.empty()) {
        kelvo::append(copy, stream_);
        return copy;
    }
    Bytes& out = stream_;
    // The stream is the total size, the data pieces, then the end code. A database of 10 bytes
    // with stream_piece 4 gives pieces of 4, 4 and 2. stream_piece must not be 0, or the loop
    // would never advance.
    out = small_reply(kKindULong, kDbDownload, static_cast<std::uint32_t>(db_.size()));
    for (std::size_t off = 0; off < db_.size(); off += knobs_.stream_piece) {
        Bytes f = binary_frame(kDbDownload, db_.substr(off, knobs_.stream_piece));
        kelvo::append(out, f);
    }
    Bytes end = small_reply(knobs_.stream_code_as_char ? kKindChar : kKindUChar, kDbDownload, knobs_.stream_code);
    kelvo::append(out, end);
    kelvo::append(copy, out);
    return copy;  // `out` is kept until the database or the knobs change
}

// Answers the commands that concern the database and gives nullopt for others, which shell() then
// handles. It takes mu_ itself, so shell() calls it before locking.
std::optional<std::string> TransferPeer::fast_reply(const std::string& cmd) {
    std::lock_guard lk(mu_);
    // The reply is the size of the database, whatever path the command names.
    if (cmd.starts_with("test -f ")) return json_reply("0", std::to_string(db_.size()) + "\n");
    if (cmd == "which gzip") return json_reply("0", knobs_.gzip_available ? "/usr/bin/gzip\n" : "");
    if (cmd.starts_with("md5sum ")) return json_reply("0", db_md5_locked() + "\n");
    if (cmd.starts_with("dd if=")) {
        auto skip = cmd.find("skip=");
        auto bs = cmd.find("bs=");
        if (skip == std::string::npos || bs == std::string::npos) return json_reply("1", "bad dd");
        std::size_t k = std::stoull(cmd.substr(skip + 5));
        std::size_t block = std::stoull(cmd.substr(bs + 3));
        // bs=4 skip=2 starts at byte 8; from a database of 10 bytes that yields the last 2. A
        // block past the end is empty, not an error.
        std::string part = k * block < db_.size() ? db_.substr(k * block, block) : std::string();
        // Compressed data is binary, so it is put in base64 to fit into the JSON text.
        return json_reply("0", base64(gzip(part)));
    }
    return std::nullopt;
}

// Needs mu_ held and the name of an existing file, since files_[name] would create a missing one.
const std::string& TransferPeer::file_md5_locked(const std::string& name) {
    auto it = file_md5_.find(name);
    if (it == file_md5_.end()) it = file_md5_.emplace(name, md5_hex(files_[name])).first;
    return it->second;
}

Bytes TransferPeer::shell(const std::string& cmd) {
    if (auto fast = fast_reply(cmd)) return string_reply(kShell, *fast);
    std::lock_guard lk(mu_);
    std::string out;
    // Only the start of the command is compared. LOGIC_CHECKED comes last whether or not a process
    // was found, so a check that found nothing differs from one that failed.
    if (cmd.starts_with(kLogicCheck)) {
        if (knobs_.logic_check_fails) return string_reply(kShell, json_reply("1", "pgrep failed"));
        if (knobs_.sorvan) out += "LOGIC_SORVAN\n";
        if (knobs_.mono) out += "LOGIC_MONO\n";
        out += "LOGIC_CHECKED\n";
    } else if (cmd.starts_with(std::string(kGuardian) + " -stop mono")) {
        knobs_.mono = false;
        out = "stopped";
    } else if (cmd.starts_with(std::string(kGuardian) + " -start mono")) {
        // The reply says "started" either way; with the knob off, the next check still shows no
        // LOGIC_MONO.
        if (knobs_.start_brings_mono) knobs_.mono = true;
        out = "started";
    } else if (cmd.starts_with("echo ")) {
        out = cmd.substr(5);
    }
    // A command that matches nothing above succeeds with empty output.
    return string_reply(kShell, json_reply("0", out));
}

Bytes TransferPeer::answer(const kelvo_fake::Received& r) {
    Intercept intercept;
    std::function<void()> on_chunk;
    {
        std::lock_guard lk(mu_);
        ++counts_[r.param_id];
        if (r.param_id == kShell) shell_.push_back(text_of(r.payload));
        // Copied so that both run without mu_ held and can call the peer's own locking methods.
        // The request is counted before this, even if the intercept answers it.
        intercept = intercept_;
        on_chunk = knobs_.on_chunk;
    }
    if (intercept)
        if (auto b = intercept(r)) return *b;
    // These two lock mu_ themselves, so they are handled before the lock below is taken.
    switch (r.param_id) {
        case kShell: return shell(text_of(r.payload));
        case kDbDownload: return stream_for(text_of(r.payload));
        default: break;
    }
    if (r.param_id == kFileWrite && on_chunk) on_chunk();
    std::lock_guard lk(mu_);
    switch (r.param_id) {
        case kDbMd5: {
            std::string m = db_md5_locked();
            if (knobs_.md5_upper) {
                for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                m += "\n";
            }
            return string_reply(kDbMd5, m);
        }
        case kDbMaxSize: return small_reply(kKindUInt, kDbMaxSize, knobs_.max_size);
        case kFileDelete:
            // Deleting a file that does not exist succeeds as well. The cached digest goes with
            // the content.
            files_.erase(text_of(r.payload));
            file_md5_.erase(text_of(r.payload));
            return string_reply(kFileDelete, json_reply("0", "deleted"));
        case kFileCreate:
            files_[text_of(r.payload)].clear();
            file_md5_.erase(text_of(r.payload));
            return string_reply(kFileCreate, json_reply("0", "created"));
        case kFileWrite: {
            if (r.payload.empty()) return string_reply(kFileWrite, json_reply("1", "empty payload"));
            // The payload is one byte with the name's length, the name, then the data: 3, "abc"
            // and 5 more bytes append 5 bytes to "abc" and report wrotebytes "5".
            std::size_t n = r.payload[0];
            if (r.payload.size() < 1 + n) return string_reply(kFileWrite, json_reply("1", "short payload"));
            std::string name(r.payload.begin() + 1, r.payload.begin() + 1 + static_cast<std::ptrdiff_t>(n));
            const auto data = r.payload.begin() + 1 + static_cast<std::ptrdiff_t>(n);
            std::string& file = files_[name];
            // Room is reserved at the first chunk, so a large file is not copied again and again
            // as it grows.
            if (file.empty()) file.reserve(knobs_.staged_reserve);
            file.append(data, r.payload.end());
            // The digest cached for the shorter content no longer fits.
            file_md5_.erase(name);
            nlohmann::ordered_json j;
            j["err"] = "0";
            j["info"] = "";
            j["wrotebytes"] = std::to_string(r.payload.end() - data);
            return string_reply(kFileWrite, j.dump());
        }
        case kFileMd5: {
            auto it = files_.find(text_of(r.payload));
            // A missing file gives an empty text without the newline that follows a real digest.
            if (it == files_.end()) return string_reply(kFileMd5, "");
            std::string m = file_md5_locked(it->first);
            if (knobs_.md5_upper)
                for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return string_reply(kFileMd5, m + "\n");
        }
        case kDbChange: {
            // Exceptions are turned off, so malformed JSON gives a discarded value, which is no
            // object and gets error 2.
            auto j = nlohmann::json::parse(text_of(r.payload), nullptr, false);
            if (!j.is_object() || !j.contains("md5") || !j.contains("file"))
                return string_reply(kDbChange, json_reply("2", "bad request"));
            auto it = files_.find(j["file"].get<std::string>());
            // A missing file and a wrong digest both give error 3. The comparison is with
            // lower-case hex, even if md5_upper is set.
            if (it == files_.end() || file_md5_locked(it->first) != j["md5"].get<std::string>())
                return string_reply(kDbChange, json_reply("3", "staged file does not match"));
            db_ = it->second;
            // The digest was just compared with the file's own, so it can be stored without
            // hashing the database again. The staged file stays in files_.
            db_md5_ = j["md5"].get<std::string>();
            stream_.clear();
            return string_reply(kDbChange, json_reply("0", "changed"));
        }
        default: return {};
    }
}

}  // namespace transfer_peer

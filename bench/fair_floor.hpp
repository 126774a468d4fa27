// The fair floor of the transfers: what a plain client needs to move a project against the same fake
// server with the protocol's own costs (MD5, one reply per upload chunk, base64 and gzip for the fast
// download), written with blocking sockets and threads. It logs in as the program does and sends the
// requests the program sends, so the program's figures can be compared with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "kelvo/client.hpp"
#include "kelvo/frame.hpp"
#include "session/transfers/transfer_limits.hpp"
#include "transfer_peer.hpp"

namespace fair_floor {

namespace tp = transfer_peer;
using Bytes = kelvo::Bytes;

// Failures travel as exceptions, so the helpers below need no return codes and a transfer that
// goes wrong does not pass for a finished one.
inline void fail(const std::string& what) { throw std::runtime_error("floor: " + what); }

// send may accept only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a closed peer into an error here instead of a SIGPIPE that would end the process.
inline void put_all(int fd, const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) fail("send");
        c += w;
        n -= static_cast<std::size_t>(w);
    }
}
// Returns only once exactly n bytes have arrived. A recv of 0 means the peer closed, which counts
// as a failure because a frame cut short is of no use.
inline void get_all(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) fail("recv");
        c += r;
        n -= static_cast<std::size_t>(r);
    }
}

class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    // Finishes the digest, so it is called once, after the last update. The {:02x} keeps leading
    // zeros: byte 0x0a gives "0a", and an MD5 has 32 characters.
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_, d, &len);
        std::string out;
        for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Builds a complete request ready for the socket. with_value consumes the frame, hence the moves.
inline Bytes frame(kelvo::Scope scope, std::uint32_t id, kelvo::Value v) {
    auto f = kelvo::Frame::make(scope);
    f.set_param_id(id);
    return std::move(f).with_value(std::move(v)).into_bytes();
}

// Brings a digest from the server into the form Md5::hex gives, so the two can be compared as
// text: "AB12\n" becomes "ab12". Only the end is trimmed.
inline std::string lower_trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    common::ascii_lower_in_place(s);
    return s;
}

// The two logged-in sockets: requests go out on the command socket, every answer comes on the monitor.
class Link {
public:
    explicit Link(std::uint16_t port) {
        cmd_ = open(port);
        mon_ = open(port);
        const std::uint32_t cmd_uid = login(cmd_, kelvo::kParamLoginCommand);
        (void)cmd_uid;
        const std::uint32_t mon_uid = login(mon_, kelvo::kParamLoginMonitor);
        // The relation goes out on the command socket and carries the id that the monitor login
        // returned, so both logins must be done first.
        send(frame(kelvo::Scope::Write, kelvo::kParamRelation, kelvo::Value::ULong{mon_uid}));
    }
    ~Link() {
        ::close(cmd_);
        ::close(mon_);
    }
    int mon() const { return mon_; }
    void send(const Bytes& b) { put_all(cmd_, b.data(), b.size()); }
    // Sends header and data from where they lie, without joining them in a new buffer. The
    // const_casts are needed because iovec has no const form; writev only reads.
    void sendv(const Bytes& head, const char* data, std::size_t n) {
        iovec v[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()}, {const_cast<char*>(data), n}};
        std::size_t left = head.size() + n;
        int at = 0;
        while (left) {
            // `at` is the first part not fully sent, so a repeated call starts there.
            ssize_t w = ::writev(cmd_, v + at, 2 - at);
            if (w <= 0) fail("writev");
            left -= static_cast<std::size_t>(w);
            auto done = static_cast<std::size_t>(w);
            while (at < 2 && done >= v[at].iov_len) done -= v[at++].iov_len;
            // After a short write the current part is moved forward. With a 19-byte head, 100
            // bytes of data and 50 written, the head uses up 19, `at` becomes 1, and the data
            // starts 31 bytes further on with 69 left.
            if (at < 2) {
                v[at].iov_base = static_cast<char*>(v[at].iov_base) + done;
                v[at].iov_len -= done;
            }
        }
    }
    // The next frame on the monitor socket, whole.
    kelvo::Frame next() {
        kelvo::Header h;
        get_all(mon_, h.data(), h.size());
        auto f = kelvo::Frame::decode_header(h);
        if (!f) fail("bad header");
        // The decoded header has already sized the payload, so the bytes are received straight
        // into the frame.
        auto p = f->payload();
        if (!p.empty()) get_all(mon_, p.data(), p.size());
        return std::move(*f);
    }
    // The answer to a request with `id`, as text.
    std::string request(const Bytes& b, std::uint32_t id) {
        send(b);
        for (;;) {
            auto f = next();
            // Frames with another id or scope are dropped while waiting. Replies are matched by id
            // alone, so two requests with the same id must not be open at once through this
            // method.
            if (f.param_id() != id || f.scope() != kelvo::Scope::Response) continue;
            auto v = f.value();
            if (auto* s = v.get<kelvo::Value::String>()) return s->v;
            return v.debug_text();
        }
    }
    std::string shell(const std::string& cmd) {
        return request(frame(kelvo::Scope::Write, tp::kShell, kelvo::Value::String{cmd}), tp::kShell);
    }

private:
    static int open(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
        // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for an
        // earlier one to be acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    static std::uint32_t login(int fd, std::uint32_t id) {
        std::vector<std::uint8_t> creds;
        // Each byte of the login text is XORed with the protocol's scramble byte before it is
        // sent.
        for (char c : std::string("bench|bench")) creds.push_back(static_cast<std::uint8_t>(c) ^ kelvo::kDefaultLoginScramble);
        auto b = frame(kelvo::Scope::Write, id, kelvo::Value::Binary{creds});
        put_all(fd, b.data(), b.size());
        kelvo::Header h;
        get_all(fd, h.data(), h.size());
        // A header of zeros alone is passed over, and the one after it is taken as the login's
        // answer.
        if (std::all_of(h.begin(), h.end(), [](auto x) { return x == 0; })) get_all(fd, h.data(), h.size());
        auto f = kelvo::Frame::decode_header(h);
        // The answer needs at least five bytes: one for the status and four for the id read below.
        if (!f || f->payload().size() < 5) fail("login");
        auto p = f->payload();
        get_all(fd, p.data(), p.size());
        if (p[0] != 0) fail("login refused");
        // The id is little-endian: bytes 0x34 0x12 0x00 0x00 give 0x1234. The casts come before
        // the shifts so that the top byte is not shifted into the sign of an int.
        return std::uint32_t(p[1]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]) << 16 | std::uint32_t(p[4]) << 24;
    }
    int cmd_ = -1, mon_ = -1;
};

// A queue of blocks between two threads; an empty pointer ends it.
template <class T>
class Queue {
public:
    // Does not wait for the consumer, as the queue has no upper limit. An end marker is taken by
    // one pop, so each consuming thread needs its own.
    void push(std::shared_ptr<T> b) {
        std::lock_guard lk(m_);
        q_.push_back(std::move(b));
        cv_.notify_one();
    }
    std::shared_ptr<T> pop() {
        std::unique_lock lk(m_);
        // The condition covers both a wake-up without cause and a block that was pushed before the
        // wait began.
        cv_.wait(lk, [&] { return !q_.empty(); });
        auto b = std::move(q_.front());
        q_.pop_front();
        return b;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<T>> q_;
};

// Name of the staged file on the server: deleted, filled chunk by chunk, checked, and then named
// in the commit.
inline constexpr const char* kStaging = ".pokayoka";
inline constexpr std::size_t kChunk = session::kTransferLimits.upload_chunk;

// The upload as the program makes it: the same queries and shell commands (`before` ahead of staging,
// `after` once committed), the MD5 taken once before anything is asked, each chunk written as header and
// data in one writev, one reply per chunk, the staged MD5 checked against it, the commit.
inline void upload(std::uint16_t port, const std::string& path, const std::vector<std::string>& before,
                   const std::vector<std::string>& after) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // MAP_POPULATE reads the file in now, so page faults do not fall into the sending. The mapping
    // stays valid after the descriptor is closed.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    const char* data = static_cast<const char*>(map);
    Link link(port);
    // The digest comes first: the server is asked whether it already has these bytes, and the staged copy
    // is checked against what the file was before anything was stopped or sent.
    Md5 m;
    // Hashes in steps of 1 MiB, the last one holding whatever is left.
    for (std::size_t off = 0; off < size; off += 1u << 20) m.update(data + off, std::min<std::size_t>(1u << 20, size - off));
    const std::string local = m.hex();
    // The answers to these two queries are not used; they are asked so that the floor pays for the
    // same round trips.
    link.request(frame(kelvo::Scope::Read, tp::kDbMd5, kelvo::Value::Byte{0}), tp::kDbMd5);
    link.request(frame(kelvo::Scope::Read, tp::kDbMaxSize, kelvo::Value::Byte{0}), tp::kDbMaxSize);
    for (const auto& c : before) link.shell(c);
    // A chunk carries the file name and data but no offset, so a staged file left from an earlier
    // run has to be gone before the first chunk.
    link.request(frame(kelvo::Scope::Write, tp::kFileDelete, kelvo::Value::String{kStaging}), tp::kFileDelete);
    const std::string name = kStaging;
    for (std::size_t off = 0; off < size; off += kChunk) {
        const std::size_t n = std::min(kChunk, size - off);
        // The frame is made with an empty value and its header completed by hand, so the chunk
        // itself need not be copied into it.
        Bytes head = frame(kelvo::Scope::Write, tp::kFileWrite, kelvo::Value::Binary{});
        const std::size_t len = 1 + name.size() + n;
        // The length covers the name's length byte, the name and the data, low byte first at
        // offsets 4 to 7. With the 9-character name and 1,000 bytes of data it is 1,010, stored as
        // F2 03 00 00.
        for (int i = 0; i < 4; ++i) head[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
        // The checksum follows the length because it has to include it, and precedes the name
        // because it is taken over the header alone.
        head[8] = kelvo::checksum(head);
        head.push_back(static_cast<std::uint8_t>(name.size()));
        head.insert(head.end(), name.begin(), name.end());
        link.sendv(head, data + off, n);
        // Waits for this chunk's reply before sending the next, so one chunk is under way at a
        // time. Frames with other ids are skipped.
        for (;;) {
            auto f = link.next();
            if (f.param_id() != tp::kFileWrite) continue;
            auto v = f.value();
            auto* s = v.get<kelvo::Value::String>();
            if (!s || s->v.find("\"err\":\"0\"") == std::string::npos) fail("chunk refused");
            break;
        }
    }
    auto staged = link.request(frame(kelvo::Scope::Read, tp::kFileMd5, kelvo::Value::String{kStaging}), tp::kFileMd5);
    // Checked before the commit, so a damaged copy is not put in place of the project.
    if (lower_trim(staged) != local) fail("staged md5 " + staged + " != " + local);
    // Doubled braces are literal ones in fmt, so the text is a JSON object with the digest and the
    // staged name.
    link.request(frame(kelvo::Scope::Write, tp::kDbChange,
                       kelvo::Value::String{fmt::format("{{\"md5\":\"{}\",\"file\":\"{}\"}}", local, kStaging)}),
                 tp::kDbChange);
    // Asks for the project's digest again: the commit counts only when the server reports the
    // uploaded bytes as its current project.
    if (lower_trim(link.request(frame(kelvo::Scope::Read, tp::kDbMd5, kelvo::Value::Byte{0}), tp::kDbMd5)) != local)
        fail("commit not seen");
    for (const auto& c : after) link.shell(c);
    ::munmap(map, size);
}

struct Block {
    std::vector<char> bytes;
    // The number of bytes filled. `bytes` keeps its full size, so readers must go by this and not
    // by bytes.size().
    std::size_t used = 0;
};

// Hashes and writes blocks on two threads of their own; the MD5 once the queue has ended.
class BlockSink {
public:
    explicit BlockSink(const std::string& tmp) : fd_(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        // The threads start in the constructor's body, when the queues and the digest already
        // exist. One thread per queue keeps the blocks in the order of the pushes, which both the
        // MD5 and the file depend on.
        hasher_ = std::thread([this] {
            while (auto b = hq_.pop()) md5_.update(b->bytes.data(), b->used);
        });
        writer_ = std::thread([this] {
            while (auto b = wq_.pop())
                if (::write(fd_, b->bytes.data(), b->used) != static_cast<ssize_t>(b->used)) fail("write");
        });
    }
    void push(std::shared_ptr<Block> b) {
        // Both queues share the same block, and it is freed when the slower thread lets go of it.
        // The caller must not write to a block after pushing it.
        hq_.push(b);
        wq_.push(std::move(b));
    }
    std::string finish() {
        // Each thread gets its own end marker and first works off what is queued before it. Only
        // after both joins may the file be closed and the digest finished.
        hq_.push(nullptr);
        wq_.push(nullptr);
        hasher_.join();
        writer_.join();
        ::fsync(fd_);
        ::close(fd_);
        return md5_.hex();
    }

private:
    int fd_;
    Md5 md5_;
    Queue<Block> hq_, wq_;
    std::thread hasher_, writer_;
};

// The stream download: frames read straight into 4 MiB blocks, one thread hashing and one writing; size,
// completion and MD5 checked, then fsync and rename.
inline void stream_download(std::uint16_t port, const std::string& dest) {
    constexpr std::size_t kBlock = 4u << 20;
    Link link(port);
    const std::string server =
        lower_trim(link.request(frame(kelvo::Scope::Read, tp::kDbMd5, kelvo::Value::Byte{0}), tp::kDbMd5));
    const std::string tmp = dest + ".floor.part";
    BlockSink sink(tmp);
    // Sent without waiting through request(), because the answer is a series of frames that the
    // loop below reads itself.
    link.send(frame(kelvo::Scope::Read, tp::kDbDownload, kelvo::Value::String{std::string(32, '0')}));
    auto block = std::make_shared<Block>();
    block->bytes.resize(kBlock);
    std::uint64_t total = 0, got = 0;
    std::optional<unsigned> code;
    // Binary frames carry the data, a ULong the total size, and a Byte or Char the completion code
    // that ends the loop.
    while (!code) {
        kelvo::Header h;
        get_all(link.mon(), h.data(), h.size());
        auto f = kelvo::Frame::decode_header(h);
        if (!f) fail("bad header");
        const std::size_t n = f->payload_len();
        if (f->param_id() != tp::kDbDownload) {
            // The payload of an unrelated frame must still be read, or the next header would be
            // taken from the middle of it.
            std::vector<char> skip(n);
            get_all(link.mon(), skip.data(), n);
            continue;
        }
        if (f->kind() == kelvo::Kind::Binary) {
            // A frame is not split between blocks. With 4,194,000 bytes used and 1,000 arriving,
            // the sum passes 4,194,304, so the block is handed over partly filled and a new one
            // started.
            if (block->used + n > kBlock) {
                sink.push(std::move(block));
                block = std::make_shared<Block>();
                block->bytes.resize(kBlock);
            }
            get_all(link.mon(), block->bytes.data() + block->used, n);
            block->used += n;
            got += n;
            continue;
        }
        auto p = f->payload();
        if (!p.empty()) get_all(link.mon(), p.data(), p.size());
        auto v = f->value();
        if (auto* u = v.get<kelvo::Value::ULong>()) total = u->v;
        if (auto* c = v.get<kelvo::Value::Byte>()) code = c->v;
        if (auto* c = v.get<kelvo::Value::Char>()) code = c->v;
    }
    // Hands over the last, usually partial block. An empty one adds nothing to the digest or the
    // file.
    sink.push(std::move(block));
    const std::string md5 = sink.finish();
    // The code, the byte count and the digest must all agree before the rename, so dest is not
    // replaced by an incomplete download.
    if (*code != 0 || got != total || md5 != server) fail("stream download did not verify");
    ::rename(tmp.c_str(), dest.c_str());
}

// Takes the text from after the key to the last quote of the reply, so info has to be the final
// string in it. Escapes are left as they are: {"info":"12\n"} gives the digits, a backslash and an
// n.
inline std::string shell_info(const std::string& reply) {
    const std::string key = "\"info\":\"";
    auto at = reply.find(key);
    if (at == std::string::npos) fail("no info");
    return reply.substr(at + key.size(), reply.rfind('"') - at - key.size());
}

// The fast download: the same shell commands, four blocks in flight, one worker extracting the base64
// text of each reply, decoding, inflating, hashing and writing.
inline void fast_download(std::uint16_t port, const std::string& dest, const std::string& remote) {
    constexpr std::size_t kFast = session::kTransferLimits.fast_block;
    constexpr std::size_t kInFlight = session::kTransferLimits.fast_in_flight;
    Link link(port);
    auto unescape = [](std::string s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Turns a backslash followed by n into one newline and skips the second character.
            // lower_trim can then cut it off, and stoull stops at it.
            if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
                out += '\n';
                ++i;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    const std::uint64_t size = std::stoull(unescape(shell_info(link.shell(fmt::format("test -f {0} && wc -c < {0}", remote)))));
    // The answer is ignored; the command is sent for its round trip.
    link.shell("which gzip");
    const std::string server = lower_trim(unescape(shell_info(link.shell(fmt::format("md5sum {} | awk '{{print $1}}'", remote)))));
    // Rounds up, so a file one byte longer than two blocks needs three. A size of 0 gives no
    // blocks, and both loops below are passed over.
    const std::uint64_t n = (size + kFast - 1) / kFast;
    const std::string tmp = dest + ".floor.part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Md5 md5;
    Queue<std::string> replies;
    // A single worker takes the replies in the order they came, so hashing and writing follow the
    // file's order without block numbers.
    std::thread worker([&] {
        std::vector<unsigned char> raw(kFast * 2);
        std::vector<char> out(kFast);
        while (auto r = replies.pop()) {
            const std::string b64 = shell_info(*r);
            // Four characters decode to three bytes; the 3 extra leave some room at the end.
            raw.resize(b64.size() / 4 * 3 + 3);
            int len = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
            if (len < 0) fail("base64");
            // EVP_DecodeBlock counts padding as decoded zero bytes, so one is taken off for each
            // '='. "QQ==" decodes to 3 bytes, of which 1 is real.
            for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) --len;
            z_stream zs{};
            // Adding 16 to the window bits makes zlib expect a gzip header and trailer, which is
            // what gzip on the server produces.
            inflateInit2(&zs, 16 + MAX_WBITS);
            zs.next_in = raw.data();
            zs.avail_in = static_cast<uInt>(len);
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            // One call is enough: the whole compressed block is in memory, and out has room for a
            // full block of kFast bytes.
            inflate(&zs, Z_FINISH);
            // The space left over shows how much came out; the last block of the file is usually
            // shorter than kFast.
            const std::size_t got = out.size() - zs.avail_out;
            inflateEnd(&zs);
            md5.update(out.data(), got);
            if (::write(fd, out.data(), got) != static_cast<ssize_t>(got)) fail("write");
        }
    });
    // Requests block k. All replies share the kShell id and carry no block number, so they are
    // matched by order, and blocks must be asked for in rising order.
    auto ask = [&](std::uint64_t k) {
        // dd counts skip in units of bs, so k = 3 starts at byte 3 * kFast. The -w 0 keeps the
        // base64 on one line, with no breaks for the decoder to meet.
        link.send(frame(kelvo::Scope::Write, tp::kShell,
                        kelvo::Value::String{fmt::format(
                            "dd if={} bs={} skip={} count=1 2>/dev/null | gzip -1 | base64 -w 0", remote, kFast, k)}));
    };
    std::uint64_t next = 0;
    // Opens the window with up to kInFlight requests, or fewer when the file has fewer blocks.
    for (; next < std::min<std::uint64_t>(n, kInFlight); ++next) ask(next);
    for (std::uint64_t k = 0; k < n; ++k) {
        for (;;) {
            auto f = link.next();
            if (f.param_id() != tp::kShell) continue;
            auto v = f.value();
            auto* s = v.get<kelvo::Value::String>();
            if (!s) fail("block reply");
            replies.push(std::make_shared<std::string>(std::move(s->v)));
            break;
        }
        // Each reply makes room for one more request. With 6 blocks and 4 in flight, 0 to 3 are
        // asked at the start, the first two replies bring 4 and 5, and the rest only drain.
        if (next < n) ask(next++);
    }
    // The end marker lies behind the queued replies, so the worker finishes them first. The join
    // has to come before the close and the digest, because the worker uses both.
    replies.push(nullptr);
    worker.join();
    ::fsync(fd);
    ::close(fd);
    // Compared with the md5sum taken before the first block, so a file that changed in between is
    // rejected, and the rename to dest does not happen.
    if (md5.hex() != server) fail("fast download did not verify");
    ::rename(tmp.c_str(), dest.c_str());
}

}  // namespace fair_floor

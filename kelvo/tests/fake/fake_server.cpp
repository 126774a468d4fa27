/*
 * Runs a scriptable server on a loopback port, with one thread accepting and one more for each
 * connection. A connection starts with a login frame, whose id makes it a command or a monitor
 * socket, and a LoginScript decides the reply. An accepted monitor waits under its UID until a
 * relation frame on a command socket names that UID, and the two then form a Link. Frames read
 * from the command socket are counted and may be answered on the monitor socket. The mutex m_
 * guards the shared lists and counters, and cv_ wakes the tests that wait for them to grow.
 */
#include "fake_server.hpp"

#include "../test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstring>
#include <stdexcept>

namespace kelvo_fake {

namespace {

constexpr std::uint32_t kLoginMon = 1000001;
// A login with this id makes a command socket. A login with another id is treated as a monitor.
constexpr std::uint32_t kLoginCmd = 1000002;
// The inline value of this frame is the UID of the monitor to pair with.
constexpr std::uint32_t kRelation = 1000003;
constexpr std::uint32_t kHeartbeat = 1010021;

// For these kinds bytes 4 to 7 hold a payload length, for the others the value itself.
bool big_kind(std::uint8_t kind) { return kind == 11 || kind == 12 || kind == 13; }

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error, where SIGPIPE would end the whole test process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Returns false if the peer closes before n bytes have come. With n at zero it succeeds without
// touching the socket, which a login without payload relies on.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before the shift, since a promoted int could overflow at 24 bits.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

// The inline value and the payload are independent here, so for Big kinds the caller must pass the
// matching length itself, as binary() does. For id 0xF6965 bytes 1 to 3 become 50 (with a kind
// below 16), 96 and F6. The checksum leaves the payload out.
Bytes encode(std::uint8_t scope, std::uint8_t kind, std::uint32_t param_id, std::uint32_t inline_value,
             const Bytes& payload) {
    Bytes b(9);
    b[0] = static_cast<std::uint8_t>((scope & 0x0F) | ((kind & 0x0F) << 4));
    b[1] = static_cast<std::uint8_t>((kind >> 4) | ((param_id & 0x0F) << 4));
    b[2] = static_cast<std::uint8_t>(param_id >> 4);
    b[3] = static_cast<std::uint8_t>(param_id >> 12);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(inline_value >> (8 * i));
    b[8] = b[0] ^ b[1] ^ b[2] ^ b[3] ^ b[4] ^ b[5] ^ b[6] ^ b[7];
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes binary(std::uint8_t scope, std::uint32_t param_id, const Bytes& payload) {
    return encode(scope, 13, param_id, static_cast<std::uint32_t>(payload.size()), payload);
}

// The payload is the status byte, then the UID in little-endian order, then any extra bytes:
// status 0 with UID 100 gives 00 64 00 00 00. Scope 2 marks a Response.
Bytes auth_reply(std::uint8_t status, std::uint32_t uid, const Bytes& extra) {
    Bytes p{status};
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(uid >> (8 * i)));
    p.insert(p.end(), extra.begin(), extra.end());
    return binary(2, 0, p);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

LoginScript LoginScript::accept(std::uint32_t uid, bool preamble) {
    LoginScript s;
    // Nine zero bytes are a complete empty frame with a valid checksum. It goes out in the same
    // write as the reply, so a client must be ready to skip it.
    s.reply = preamble ? concat({Bytes(9, 0), auth_reply(0, uid)}) : auth_reply(0, uid);
    s.accepted = true;
    s.uid = uid;
    return s;
}
// The UID must be the one that the client will send back in its relation frame, or the monitor is
// never paired.
LoginScript LoginScript::accepted_with(Bytes reply, std::uint32_t uid) {
    LoginScript s;
    s.reply = std::move(reply);
    s.accepted = true;
    s.uid = uid;
    return s;
}
// Leaves the accepted flag at its default and reports UID 0.
LoginScript LoginScript::status(std::uint8_t st) {
    LoginScript s;
    s.reply = auth_reply(st, 0);
    return s;
}
LoginScript LoginScript::raw(Bytes reply, bool close_after) {
    LoginScript s;
    s.reply = std::move(reply);
    s.close_after_reply = close_after;
    return s;
}

// One accepted socket. The serving threads and the test thread may both write to it, and the mutex
// keeps one buffer from landing in the middle of another.
struct FakeServer::Conn {
    int fd = -1;
    std::mutex write_m;
    bool write(const Bytes& b) {
        std::lock_guard lock(write_m);
        return write_all(fd, b.data(), b.size());
    }
    // Wakes a thread blocked in recv but keeps the descriptor open. Only the destructor closes it,
    // so its number cannot be reused while a thread still holds it.
    void shut() { ::shutdown(fd, SHUT_RDWR); }
};

// The monitor is set at login and the command socket at pairing, so both are present once a link
// is in links_.
struct FakeServer::Link {
    std::shared_ptr<Conn> cmd, mon;
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : opt_(std::move(options)) {
    answer_heartbeats_ = opt_.answer_heartbeats;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which lets the kernel choose a free one. It is read back after the
    // bind, so servers can run side by side.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the loop needs the listening socket to be ready.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
    // Set before the shutdown, so that a connection accepted at the last moment is closed and a
    // stalled command thread moves on.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended no connection or thread can be added, so the lists below are
    // final.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        for (auto& c : conns_) c->shut();
        // The threads are taken out under the lock but joined without it, because a serving thread
        // may still need m_ to finish.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (auto& c : conns_) ::close(c->fd);
}

void FakeServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Without this, small writes could be held back and merged, and the pieces of send_mon
        // would not go out separately.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        // The connection and its thread are added under one lock, so whoever holds m_ sees both or
        // neither.
        std::lock_guard lock(m_);
        conns_.push_back(c);
        int index = accepted_++;
        threads_.emplace_back([this, c, index] { serve(c, index); });
        cv_.notify_all();
    }
}

// Handles the login and then plays the socket's role until the client closes it.
void FakeServer::serve(std::shared_ptr<Conn> c, int) {
    // The login frame: a Binary frame with the scrambled "user|password".
    std::uint8_t h[9];
    if (!read_all(c->fd, h, 9)) return;
    // The reverse of encode(): 50 96 F6 gives 5 | 0x960 | 0xF6000 = 0xF6965.
    std::uint32_t param = (h[1] >> 4) | std::uint32_t(h[2]) << 4 | std::uint32_t(h[3]) << 12;
    std::uint8_t kind = static_cast<std::uint8_t>((h[1] & 0x0F) * 16 + (h[0] >> 4));
    std::uint32_t n = big_kind(kind) ? le32(h + 4) : 0;
    // Checked before the buffer is allocated, as the length comes straight from the wire.
    if (n > 4096) return;
    Bytes payload(n);
    if (!read_all(c->fd, payload.data(), n)) return;
    std::string text;
    for (auto b : payload) text.push_back(static_cast<char>(b ^ opt_.scramble));
    auto bar = text.find('|');
    int index;
    {
        std::lock_guard lock(m_);
        // Without a bar the whole text counts as the user and the password is empty.
        logins_.push_back({param, text.substr(0, bar), bar == std::string::npos ? "" : text.substr(bar + 1)});
        // Logins are numbered in the order their frames are complete, which can differ from the
        // order of connection.
        index = login_count_++;
        cv_.notify_all();
    }
    // Called without the lock, so the callback may use the server's own accessors. By default the
    // first login gets UID 100, the next 101.
    LoginScript script = opt_.on_login ? opt_.on_login(index, param) : LoginScript::accept(100 + index);
    // No reply at all: input is discarded until the client gives up and closes.
    if (script.silent) {
        std::uint8_t sink[256];
        while (::recv(c->fd, sink, sizeof sink, 0) > 0) {}
        return;
    }
    if (script.delay.count()) std::this_thread::sleep_for(script.delay);
    if (param != kLoginCmd && script.accepted && !script.close_after_reply) {
        // Remember an accepted monitor socket by its UID before the client can see the reply: the client's
        // relation frame on the command socket may otherwise be read before the monitor is known.
        std::lock_guard lock(m_);
        auto link = std::make_shared<Link>();
        link->mon = c;
        pending_mon_.emplace_back(script.uid, link);
        cv_.notify_all();
    }
    if (!c->write(script.reply)) return;
    if (script.close_after_reply) {
        c->shut();
        return;
    }
    // A refused client has its reply and is expected to close the socket itself.
    if (!script.accepted) {
        std::uint8_t sink[256];
        while (::recv(c->fd, sink, sizeof sink, 0) > 0) {}
        return;
    }
    if (param == kLoginCmd) {
        serve_cmd(c);
        return;
    }
    // A monitor socket: it was registered before the reply went out; wait for the client to close it.
    std::uint8_t sink[4096];
    while (::recv(c->fd, sink, sizeof sink, 0) > 0) {}
}

// Splits the byte stream into frames. A read may end anywhere, so hdr_fill, remaining and
// in_payload carry a half-read frame over to the next one.
void FakeServer::serve_cmd(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Link> link;
    Bytes buf(256 * 1024);
    std::size_t have = 0;
    std::uint8_t hdr[9];
    std::size_t hdr_fill = 0;
    Received cur;
    // Payload bytes are kept if frames are recorded, or if a responder needs to see them.
    // Otherwise they are only counted.
    const bool collect = opt_.record || opt_.payloads;
    std::uint64_t remaining = 0;
    bool in_payload = false;
    // While stalled the thread stops reading, so the kernel's buffers fill and the client's sends
    // back up. A recv already waiting still delivers one more chunk.
    for (;;) {
        while (stall_cmd_ && !stopping_) std::this_thread::sleep_for(5ms);
        ssize_t r = ::recv(c->fd, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        have = static_cast<std::size_t>(r);
        std::size_t pos = 0;
        // One read can hold several frames. With 20 bytes, a Small frame takes 9, and the next
        // frame gets its header and the first 2 bytes of payload.
        while (pos < have) {
            if (!in_payload) {
                std::size_t take = std::min<std::size_t>(9 - hdr_fill, have - pos);
                std::memcpy(hdr + hdr_fill, buf.data() + pos, take);
                hdr_fill += take;
                pos += take;
                if (hdr_fill < 9) break;
                hdr_fill = 0;
                // The payload's buffer is reused when frames are not kept.
                auto reuse = std::move(cur.payload);
                reuse.clear();
                cur = Received{};
                if (!opt_.record) cur.payload = std::move(reuse);
                cur.scope = hdr[0] & 0x0F;
                cur.kind = static_cast<std::uint8_t>((hdr[1] & 0x0F) * 16 + (hdr[0] >> 4));
                cur.param_id = (hdr[1] >> 4) | std::uint32_t(hdr[2]) << 4 | std::uint32_t(hdr[3]) << 12;
                cur.inline_value = le32(hdr + 4);
                remaining = big_kind(cur.kind) ? cur.inline_value : 0;
                in_payload = true;
                if (collect && remaining) cur.payload.reserve(remaining);
            }
            // A Small frame has nothing remaining, so it takes zero bytes here and is complete at
            // once.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, have - pos));
            if (collect) kelvo::append(cur.payload, std::span(buf).subspan(pos, take));
            pos += take;
            remaining -= take;
            if (remaining) break;
            in_payload = false;

            // A whole frame.
            if (cur.param_id == kRelation && !link) {
                std::lock_guard lock(m_);
                for (auto it = pending_mon_.begin(); it != pending_mon_.end(); ++it) {
                    if (it->first == cur.inline_value) {
                        link = it->second;
                        // Set before the link joins links_ and under the same lock, so latest()
                        // never returns a link without its command socket.
                        link->cmd = c;
                        pending_mon_.erase(it);
                        links_.push_back(link);
                        // The erase has invalidated the iterator, so the loop must end here.
                        break;
                    }
                }
            }
            bool heartbeat = cur.param_id == kHeartbeat && cur.scope == 0;
            if (heartbeat && answer_heartbeats_ && link && link->mon)
                link->mon->write(encode(2, 3, kHeartbeat, 0));  // a Response carrying a UChar
            if (!heartbeat && cur.param_id != kRelation && link && link->mon) {
                // The shared pointer keeps this responder alive if set_responder replaces it
                // during the call. The call runs outside the lock, so it may use the server's
                // accessors.
                std::shared_ptr<const Responder> answer;
                {
                    std::lock_guard lock(m_);
                    answer = responder_;
                }
                // A responder may be set yet empty, so both the pointer and the function are
                // tested.
                if (answer && *answer) {
                    auto reply = (*answer)(cur);
                    if (!reply.empty()) link->mon->write(reply);
                }
            }
            {
                // Counting comes after the answers, so a test woken by wait_frames knows that the
                // reply to that frame has already been written or has failed.
                std::lock_guard lock(m_);
                ++frame_count_;
                if (heartbeat) ++heartbeats_;
                payload_bytes_ += big_kind(cur.kind) ? cur.inline_value : 0;
                // Comes after the other uses of cur, because the move empties its payload.
                if (opt_.record) frames_.push_back(std::move(cur));
                cv_.notify_all();
            }
        }
    }
}

void FakeServer::set_responder(Responder responder) {
    std::lock_guard lock(m_);
    responder_ = std::make_shared<const Responder>(std::move(responder));
}

std::vector<Login> FakeServer::logins() {
    std::lock_guard lock(m_);
    return logins_;
}

// False means the time ran out. Dropped links stay in the list, so n counts all pairings so far,
// not the live ones.
bool FakeServer::wait_links(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kelvo_test::scaled(timeout), [&] { return static_cast<int>(links_.size()) >= n; });
}

int FakeServer::links() {
    std::lock_guard lock(m_);
    return static_cast<int>(links_.size());
}

// Counts accepted sockets, even those that never send a login.
bool FakeServer::wait_connections(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kelvo_test::scaled(timeout), [&] { return accepted_ >= n; });
}

// Returns what is there even after a timeout, so the caller has to check the size. Without the
// record option the list stays empty, though the wait still works.
std::vector<Received> FakeServer::wait_frames(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, kelvo_test::scaled(timeout), [&] { return frame_count_ >= n; });
    return frames_;
}

std::size_t FakeServer::frames_received() {
    std::lock_guard lock(m_);
    return frame_count_;
}

std::uint64_t FakeServer::payload_bytes_received() {
    std::lock_guard lock(m_);
    return payload_bytes_;
}

// A payload is added only when its frame is complete, so a half-received one does not move this
// count.
bool FakeServer::wait_payload_bytes(std::uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kelvo_test::scaled(timeout), [&] { return payload_bytes_ >= n; });
}

// Heartbeats are counted whether or not they are answered.
std::size_t FakeServer::heartbeats_received() {
    std::lock_guard lock(m_);
    return heartbeats_;
}

// The newest pair, or null before the first. The shared pointer lets the caller write to it after
// the lock is released.
std::shared_ptr<FakeServer::Link> FakeServer::latest() {
    std::lock_guard lock(m_);
    return links_.empty() ? nullptr : links_.back();
}

// A piece of zero sends everything in one write. Otherwise 12 bytes with a piece of 5 go out as 5,
// 5 and 2, which makes the client join partial frames.
void FakeServer::send_mon(const Bytes& bytes, std::size_t piece, std::chrono::milliseconds pause) {
    auto l = latest();
    if (!l) return;
    if (!piece) {
        l->mon->write(bytes);
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        l->mon->write(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), i + piece))));
        if (pause.count()) std::this_thread::sleep_for(pause);
    }
}

// The index follows the order of pairing, from 0, and one out of range is ignored.
void FakeServer::send_mon_on(int index, const Bytes& bytes) {
    std::shared_ptr<Link> l;
    {
        std::lock_guard lock(m_);
        if (index < 0 || index >= static_cast<int>(links_.size())) return;
        l = links_[static_cast<std::size_t>(index)];
    }
    l->mon->write(bytes);
}

// Adds up what the client has not read yet: bytes still waiting on this side and bytes in the
// client's receive queue. It works because both ends share one kernel.
std::size_t FakeServer::mon_unread() {
    auto l = latest();
    if (!l) return 0;
    int unsent = 0;
    ::ioctl(l->mon->fd, SIOCOUTQNSD, &unsent);  // sent but unacknowledged bytes are in the client's queue
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(l->mon->fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return static_cast<std::size_t>(unsent);
    // The client's receive queue, from the kernel's table of sockets: its local port is our peer's.
    const unsigned client_port = ntohs(peer.sin_port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::size_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        unsigned lport = 0, rport = 0, tx = 0, rx = 0;
        // Addresses appear as hex address:port and queues as hex tx:rx, so a local field of
        // 0100007F:1F90 gives port 8080.
        if (std::sscanf(local.c_str(), "%*x:%x", &lport) != 1 || std::sscanf(remote.c_str(), "%*x:%x", &rport) != 1 ||
            std::sscanf(queues.c_str(), "%x:%x", &tx, &rx) != 2)
            continue;
        // Both ports are compared because this side of the connection has its own row, with the
        // two swapped.
        if (lport == client_port && rport == port_) unread = rx;
    }
    return static_cast<std::size_t>(unsent) + unread;
}

void FakeServer::send_cmd(const Bytes& bytes) {
    if (auto l = latest()) l->cmd->write(bytes);
}

// Ends both sockets, and their serving threads then leave their reads. The link stays in the list,
// so latest() returns it until a new pair forms.
void FakeServer::drop_link() {
    if (auto l = latest()) {
        l->cmd->shut();
        l->mon->shut();
    }
}

}  // namespace kelvo_fake

// A fake Vyr server for the client's tests and benchmarks, written from the protocol description with its
// own byte-level encoding (it shares no code with the client library). Plain POSIX sockets on 127.0.0.1,
// one thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/bytes.hpp"

namespace kelvo_fake {

// The client's own byte type, so frames pass between the two without conversion.
using Bytes = kelvo::Bytes;
using namespace std::chrono_literals;

// A header (scope, kind code, 20-bit id, bytes 4-7 as a little-endian number, check byte) and a payload.
Bytes encode(std::uint8_t scope, std::uint8_t kind, std::uint32_t param_id, std::uint32_t inline_value,
             const Bytes& payload = {});
// A Binary frame (kind 13) whose length field is the payload size.
Bytes binary(std::uint8_t scope, std::uint32_t param_id, const Bytes& payload);
// The auth response: a Binary frame with the status byte, the UID (little-endian) and any extra bytes.
Bytes auth_reply(std::uint8_t status, std::uint32_t uid, const Bytes& extra = {});
Bytes concat(std::initializer_list<Bytes> parts);

struct Received {
    std::uint8_t scope = 0;
    std::uint8_t kind = 0;
    std::uint32_t param_id = 0;
    std::uint32_t inline_value = 0;
    Bytes payload;
};

// How the fake answers one login.
struct LoginScript {
    Bytes reply;                          // bytes written after `delay`
    std::chrono::milliseconds delay{0};
    bool accepted = false;                // the socket then serves as CMD or MON
    std::uint32_t uid = 0;                // the UID given when accepted
    bool silent = false;                  // never answer; keep the socket open
    bool close_after_reply = false;

    static LoginScript accept(std::uint32_t uid, bool preamble = false);
    static LoginScript status(std::uint8_t s);
    static LoginScript raw(Bytes reply, bool close_after = false);
    // A success reply of our own making for the given UID.
    static LoginScript accepted_with(Bytes reply, std::uint32_t uid);
};

struct Login {
    std::uint32_t param_id = 0;
    std::string user;
    std::string password;
};

class FakeServer {
public:
    struct Options {
        std::uint8_t scramble = 0x5A;
        // Answers the n-th login (counted from 0) on a socket that sent `param_id`; default: accept.
        std::function<LoginScript(int n, std::uint32_t param_id)> on_login;
        bool answer_heartbeats = true;
        bool record = true;  // keep the frames received on CMD (off: count them only)
        // Collect each frame's payload for the responder even when frames are not kept (a peer that must
        // read what it is sent, without holding everything ever sent).
        bool payloads = false;
    };

    FakeServer();
    explicit FakeServer(Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }

    std::vector<Login> logins();
    // Waits until `n` links (a CMD and its MON joined by a relation frame) have been made.
    bool wait_links(int n, std::chrono::milliseconds timeout = 5s);
    int links();
    // Waits until at least `n` frames (relation frame included) arrived on the CMD sockets of all links.
    std::vector<Received> wait_frames(std::size_t n, std::chrono::milliseconds timeout = 5s);
    std::size_t frames_received();
    std::uint64_t payload_bytes_received();
    // Waits until the frames received on CMD carried at least `n` payload bytes in all.
    bool wait_payload_bytes(std::uint64_t n, std::chrono::milliseconds timeout = 30s);
    std::size_t heartbeats_received();
    // Waits until `n` connections have been accepted.
    bool wait_connections(int n, std::chrono::milliseconds timeout = 5s);

    // Writes on the latest link, in pieces of `piece` bytes with `pause` between them when given.
    void send_mon(const Bytes& bytes, std::size_t piece = 0, std::chrono::milliseconds pause = 0ms);
    void send_cmd(const Bytes& bytes);
    // The bytes written on the latest link's monitor socket that the client has not read yet: what the two
    // kernels hold between us (our send queue and the client's receive queue).
    std::size_t mon_unread();
    // Writes on the monitor socket of link `index` (counted from 0), an older one included.
    void send_mon_on(int index, const Bytes& bytes);
    // Closes both sockets of the latest link.
    void drop_link();
    void set_answer_heartbeats(bool on) { answer_heartbeats_ = on; }
    // While on, nothing more is read from the CMD sockets (a peer that has stopped reading).
    void set_stall_cmd(bool on) { stall_cmd_ = on; }
    // Answers every frame that arrives on a CMD socket (the relation frame and heartbeats aside): the bytes
    // returned (none, one or several frames) are written on that link's monitor socket. Callable any time.
    using Responder = std::function<Bytes(const Received&)>;
    void set_responder(Responder responder);

private:
    struct Conn;
    struct Link;
    void accept_loop();
    void serve(std::shared_ptr<Conn> c, int index);
    void serve_cmd(const std::shared_ptr<Conn>& c);
    std::shared_ptr<Link> latest();

    Options opt_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> answer_heartbeats_{true};
    std::atomic<bool> stall_cmd_{false};
    std::thread acceptor_;
    std::shared_ptr<const Responder> responder_;  // under m_

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::pair<std::uint32_t, std::shared_ptr<Link>>> pending_mon_;  // by monitor UID
    std::vector<Login> logins_;
    std::vector<Received> frames_;
    std::size_t frame_count_ = 0;
    std::size_t heartbeats_ = 0;
    std::uint64_t payload_bytes_ = 0;
    int accepted_ = 0;
    int login_count_ = 0;
};

}  // namespace kelvo_fake

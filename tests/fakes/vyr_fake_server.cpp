// A fake Vyr server as a program of its own, for the end-to-end page and the whole-process benchmarks.
// Listens on a free loopback port and writes it, followed by a line feed, to the file named by the first
// argument (or to standard output). Answers what the session sends:
//   identity queries with fixed texts, the parameter list with three uids, a read with the uid's double as Int,
//   a parameter write with its echo (scope Write), a message with "echo: " and the text, a plug-in command
//   with an envelope holding "reply: " and the text, a shell command with {"err":"0","info":"ran <command>"}
//   (the command "fail" gets err "1"), file and folder operations with {"err":"0","info":"ok <path>"}.
// Control, on standard input or as a shell command: "drop" closes the current link; "flood <n>" sends n
// parameter values (id 4242, scope Write, Int 0..n-1) on the monitor socket; "mark <text>" prints the line
// "mark <text>" on standard output (for scripts that measure the program at that point).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "fake_server.hpp"

using kelvo_fake::Bytes;
using kelvo_fake::Received;

namespace {

std::uint16_t crc16_arc(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Bytes envelope(const std::string& text) {
    const std::size_t n = text.size();
    Bytes e(21 + n + 2, 0);
    e[12] = 1;
    for (int i = 0; i < 4; ++i) e[15 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(n) >> (8 * i));
    auto h = crc16_arc(e.data(), 19);
    e[19] = static_cast<std::uint8_t>(h);
    e[20] = static_cast<std::uint8_t>(h >> 8);
    if (n) std::memcpy(e.data() + 21, text.data(), n);
    auto c = crc16_arc(e.data() + 21, n);
    e[21 + n] = static_cast<std::uint8_t>(c);
    e[22 + n] = static_cast<std::uint8_t>(c >> 8);
    return e;
}

std::string envelope_text(const Bytes& e) {
    if (e.size() < 23) return {};
    std::uint32_t n = e[15] | e[16] << 8 | e[17] << 16 | std::uint32_t(e[18]) << 24;
    if (e.size() < 23 + static_cast<std::size_t>(n)) return {};
    return std::string(e.begin() + 21, e.begin() + 21 + n);
}

Bytes text_frame(std::uint8_t scope, std::uint32_t id, const std::string& text) {
    Bytes p(text.begin(), text.end());
    p.push_back(0);
    return kelvo_fake::encode(scope, 12, id, static_cast<std::uint32_t>(p.size()), p);
}

std::string payload_text(const Received& r) {
    std::string s(r.payload.begin(), r.payload.end());
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::string json_escaped(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') o.push_back('\\');
        o.push_back(c);
    }
    return o;
}

void flood(kelvo_fake::FakeServer& fake, unsigned long n) {
    Bytes batch;
    for (unsigned long i = 0; i < n; ++i) {
        auto f = kelvo_fake::encode(1, 6, 4242, static_cast<std::uint32_t>(i));
        batch.insert(batch.end(), f.begin(), f.end());
        if (batch.size() > 64 * 1024) {
            fake.send_mon(batch);
            batch.clear();
        }
    }
    if (!batch.empty()) fake.send_mon(batch);
}

// True when `line` was a control line.
bool control(kelvo_fake::FakeServer& fake, const std::string& line) {
    if (line == "drop") {
        fake.drop_link();
    } else if (line.rfind("flood ", 0) == 0) {
        flood(fake, std::stoul(line.substr(6)));
    } else if (line.rfind("mark ", 0) == 0) {
        std::cout << line << std::endl;
    } else {
        return false;
    }
    return true;
}

Bytes answer(const Received& r) {
    constexpr std::uint8_t kResponse = 2, kWrite = 1;
    switch (r.param_id) {
    case 1010017: return text_frame(kResponse, r.param_id, "FAKE-SERIAL-1");
    case 1010032: return text_frame(kResponse, r.param_id, "LIC-42");
    case 1010007: return text_frame(kResponse, r.param_id, "0123456789abcdef0123456789abcdef");
    case 1010028: return text_frame(kResponse, r.param_id, "9.8.7");
    case 1010001: {
        Bytes uids;
        for (std::uint32_t u : {100u, 101u, 1048776u})
            for (int i = 0; i < 4; ++i) uids.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
        return kelvo_fake::binary(kResponse, r.param_id, uids);
    }
    case 1010024: {
        auto cmd = payload_text(r);
        auto err = cmd == "fail" ? "1" : "0";
        return text_frame(kResponse, r.param_id,
                          std::string("{\"err\":\"") + err + "\",\"info\":\"ran " + json_escaped(cmd) + "\"}");
    }
    case 1010010:
    case 1010011:
    case 1010012:
        return text_frame(kResponse, r.param_id, "{\"err\":\"0\",\"info\":\"ok " + json_escaped(payload_text(r)) + "\"}");
    case 1010025: return text_frame(kWrite, r.param_id, "echo: " + payload_text(r));
    case 1010033: return kelvo_fake::binary(kWrite, r.param_id, envelope("reply: " + envelope_text(r.payload)));
    case 1010030: return {};
    default: break;
    }
    if (r.scope == 0 && r.kind == 7)  // a read of a parameter uid
        return kelvo_fake::encode(kResponse, 6, r.param_id, r.inline_value * 2);
    if (r.scope == 1)  // a parameter write: the server reports the new value
        return kelvo_fake::encode(kWrite, r.kind, r.param_id, r.inline_value, r.payload);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    kelvo_fake::FakeServer fake;
    fake.set_responder([&fake](const Received& r) {
        // A control line as a shell command answers after it has been carried out (a dropped link: never).
        if (r.param_id == 1010024 && control(fake, payload_text(r)) && payload_text(r) == "drop") return Bytes{};
        return answer(r);
    });
    if (argc > 1) {
        std::string tmp = std::string(argv[1]) + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 1;
        std::fprintf(f, "%u\n", fake.port());
        std::fclose(f);
        if (std::rename(tmp.c_str(), argv[1]) != 0) return 1;
    } else {
        std::cout << fake.port() << std::endl;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        control(fake, line);
        std::cout << "done " << line << std::endl;
    }
    // Standard input closed: keep serving until killed.
    for (;;) pause();
}

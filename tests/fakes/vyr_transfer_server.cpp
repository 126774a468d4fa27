// A fake Vyr server with its transfer side, for end-to-end runs of the program: it accepts any login on
// 127.0.0.1, writes its port to the file named by its first argument and serves for at most the seconds
// given as its second argument, or until the file "<port file>.stop" appears. A third argument gives the size in
// bytes of the server's project database (else a short text).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "transfer_peer.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vyr_transfer_server <port file> <seconds>\n");
        return 2;
    }
    const std::string port_file = argv[1];
    const int seconds = std::atoi(argv[2]);
    kelvo_fake::FakeServer::Options opt;
    opt.record = true;
    kelvo_fake::FakeServer fake(opt);
    transfer_peer::TransferPeer peer(fake);
    if (argc > 3) {
        std::string db(std::strtoull(argv[3], nullptr, 10), '\0');
        std::uint32_t x = 12345;
        for (auto& c : db) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        peer.set_db(std::move(db));
    } else {
        peer.set_db("the server's project database\n");
    }
    {
        std::ofstream(port_file + ".tmp") << fake.port() << "\n";
    }
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    const std::string stop = port_file + ".stop";
    for (int i = 0; i < seconds * 20 && ::access(stop.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

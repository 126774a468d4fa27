// The loopback HTTP fake as a program: serves a folder under /files/ (see http_fake.hpp), writes its port
// to the file given, and runs until it is killed.
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "fakes/http_fake.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: fake_http <folder> <port file>\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    fakes::HttpFake server(argv[1]);
    { std::ofstream(std::string(argv[2]) + ".tmp") << server.port() << "\n"; }
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

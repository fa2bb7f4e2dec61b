// A stand-in upload host for the GUI run: the loopback server as a program.
//   upload_sink <count> <port-file> <folder>
// Writes the port it listens on to <port-file>, accepts every request with an
// OK reply, and once <count> requests are whole (or two minutes have passed)
// writes each one's bytes to <folder>\request-<n>.bin.
#include "tests/support/LoopbackServer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 4) {
        std::cerr << "usage: upload_sink <count> <port-file> <folder>\n";
        return 2;
    }
    const auto count = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
    trelvo::test::LoopbackServer server;
    {
        std::ofstream port(std::filesystem::path(argv[2]) += ".part");
        port << server.port() << '\n';
    }
    std::filesystem::rename(std::filesystem::path(argv[2]) += ".part", argv[2]);

    const bool arrived = server.waitForConnections(count, 120s);
    server.waitUntilIdle(10s);
    const auto requests = server.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto file =
            std::filesystem::path(argv[3]) / ("request-" + std::to_string(i + 1) + ".bin");
        std::ofstream(file, std::ios::binary)
            .write(requests[i].data(), static_cast<std::streamsize>(requests[i].size()));
    }
    std::cout << requests.size() << " requests\n";
    return arrived ? 0 : 1;
}

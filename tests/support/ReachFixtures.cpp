#include "tests/support/ReachFixtures.h"

#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace trelvo::test {
namespace {

// Takes host and port in host byte order: 0x7f000002 becomes 127.0.0.2.
sockaddr_in LoopbackAddress(std::uint32_t host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

} // namespace

SilentListener::SilentListener(std::uint16_t port)
    : m_listener(ListenOnLoopback(0, port, "127.0.0.2", 0)) {
    const sockaddr_in address = LoopbackAddress(0x7f000002, port);
    // Connect until one connection gets no answer: the queue is full.
    for (int i = 0; i < 16; ++i) {
        TestSocket filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int fd = static_cast<int>(filler.handle());
        // Non-blocking: in progress, or connected at once while the queue has room.
        static_cast<void>(
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        // Kept open, because a closed filler could give up its place in the queue. `fd` stays
        // usable after the move, as the vector now owns the socket.
        m_fillers.push_back(std::move(filler));
        pollfd entry{fd, POLLOUT, 0};
        // Zero means 200 ms passed without an event, so this connect went unanswered. An event of
        // whatever kind leads to the next filler.
        if (::poll(&entry, 1, 200) == 0) {
            return;
        }
    }
    throw std::runtime_error("the listener's backlog never filled");
}

SilentListener::~SilentListener() = default;

// The probe socket lives only inside its braces: it finds a free port and is closed before
// tinyproxy has to bind it.
Tinyproxy::Tinyproxy(const TempDir& dir) {
    { const TestSocket probe = ListenOnLoopback(0, m_port); }
    const std::string config = dir.path() + "/tinyproxy.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the process starts.
    std::ofstream(config) << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 60\n"
                          << "Allow 127.0.0.1\nMaxClients 8\nLogLevel Error\n"
                          << "LogFile \"" << dir.path() << "/tinyproxy.log\"\n";
    std::string program = "tinyproxy";
    std::string foreground = "-d";
    std::string configOption = "-c";
    std::string configPath = config;
    std::vector<char*> argv{program.data(), foreground.data(), configOption.data(),
                            configPath.data(), nullptr};
    // A failed spawn does not throw; running() then reports false. After a good one the wait is up
    // to 100 pauses of 50 ms, about 5 seconds.
    if (::posix_spawnp(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        return;
    }
    // Ready once it takes a connection.
    for (int i = 0; i < 100 && !ready(); ++i) {
        ::usleep(50'000);
    }
}

// Waiting after the signal leaves no zombie and ensures that the process has ended before its
// folder can go.
Tinyproxy::~Tinyproxy() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

bool Tinyproxy::running() const {
    return m_pid > 0 && ready();
}

bool Tinyproxy::ready() const {
    const TestSocket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = LoopbackAddress(INADDR_LOOPBACK, m_port);
    return ::connect(static_cast<int>(probe.handle()), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == 0;
}

} // namespace trelvo::test

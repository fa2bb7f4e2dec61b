/*
 * Gives the loopback test server its TCP sockets on POSIX. A TestSocket owns its descriptor and
 * closes it when destroyed, so the functions that end a connection take it by value and the close
 * follows as they finish. Listeners are non-blocking and accepted connections block, so a wait for
 * a client belongs in WaitReadable and not in Accept.
 */
#include "tests/support/LoopbackAddress.h"
#include "tests/support/TestSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace trelvo::test {
namespace {

int Fd(const TestSocket& socket) {
    return static_cast<int>(socket.handle());
}

} // namespace

TestSocket::~TestSocket() {
    if (valid()) {
        ::close(Fd(*this));
    }
}

SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;

// The port goes in and out: after the bind, getsockname reads back the real one, so a port of 0
// returns as the one the system picked. On a throw the port is unchanged and the listener closes
// itself.
TestSocket ListenOnLoopback(int receiveBuffer, std::uint16_t& port, const std::string& host,
                            int backlog) {
    LoopbackAddress address = ReadLoopbackAddress(host, port);
    TestSocket listener(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        throw std::runtime_error("loopback server has no socket");
    }
    const int yes = 1;
    ::setsockopt(Fd(listener), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Set before listen, because accepted connections inherit the size; zero or less keeps the
    // system's default.
    if (receiveBuffer > 0) {
        ::setsockopt(Fd(listener), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    socklen_t length = sizeof address.storage;
    if (::bind(Fd(listener), address.get(), static_cast<socklen_t>(address.length())) != 0 ||
        ::listen(Fd(listener), backlog) != 0 ||
        ::getsockname(Fd(listener), address.get(), &length) != 0) {
        throw std::runtime_error("loopback server cannot listen");
    }
    port = address.port();
    return listener;
}

TestSocket Accept(const TestSocket& listener) {
    // Blocking, unlike its listener.
    return TestSocket(::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC));
}

// False covers both a timeout and a failed poll. A hang-up or socket error counts as readable,
// since poll reports them unasked.
bool WaitReadable(const TestSocket& socket, int waitMs) {
    pollfd entry{Fd(socket), POLLIN, 0};
    return ::poll(&entry, 1, waitMs) > 0;
}

std::ptrdiff_t Receive(const TestSocket& socket, std::span<char> buffer) {
    return ::recv(Fd(socket), buffer.data(), buffer.size(), 0);
}

bool SendAll(const TestSocket& socket, std::span<const char> bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the test
        // process.
        const ssize_t sent = ::send(Fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

void CloseWithReset(TestSocket socket) {
    // Lingering for zero seconds makes the close drop unsent data and send a reset.
    const linger hard{1, 0};
    ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void CloseGracefully(TestSocket socket) {
    // A POSIX close is orderly as it is; the socket closes with the object.
    static_cast<void>(socket);
}

} // namespace trelvo::test

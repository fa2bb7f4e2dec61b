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

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    if (this != &other) {
        TestSocket old(std::exchange(m_handle, other.release()));
    }
    return *this;
}

std::intptr_t TestSocket::release() {
    return std::exchange(m_handle, Invalid);
}

SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;

TestSocket ListenOnLoopback(int receiveBuffer, std::uint16_t& port, const std::string& host,
                            int backlog) {
    sockaddr_storage address{};
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("loopback server cannot read " + host);
    }
    const int family = found->ai_family;
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(sizeof address, found->ai_addrlen));
    ::freeaddrinfo(found);
    // The port is at the same place in both families' addresses.
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port); // NOLINT
    TestSocket listener(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        throw std::runtime_error("loopback server has no socket");
    }
    const int yes = 1;
    ::setsockopt(Fd(listener), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (receiveBuffer > 0) {
        ::setsockopt(Fd(listener), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::bind(Fd(listener), reinterpret_cast<sockaddr*>(&address),
               family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0 ||
        ::listen(Fd(listener), backlog) != 0 ||
        ::getsockname(Fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback server cannot listen");
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port); // NOLINT
    return listener;
}

TestSocket Accept(const TestSocket& listener) {
    // Blocking, unlike its listener.
    return TestSocket(::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC));
}

bool WaitReadable(const TestSocket& socket, int waitMs) {
    pollfd entry{Fd(socket), POLLIN, 0};
    return ::poll(&entry, 1, waitMs) > 0;
}

std::ptrdiff_t Receive(const TestSocket& socket, std::span<char> buffer) {
    return ::recv(Fd(socket), buffer.data(), buffer.size(), 0);
}

bool SendAll(const TestSocket& socket, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(Fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

void CloseWithReset(TestSocket socket) {
    const linger hard{1, 0};
    ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void CloseGracefully(TestSocket socket) {
    // A POSIX close is orderly as it is; the socket closes with the object.
    static_cast<void>(socket);
}

} // namespace trelvo::test

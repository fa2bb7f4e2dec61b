#include "tests/support/TestSocket.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace trelvo::test {
namespace {

SOCKET Handle(const TestSocket& socket) {
    return static_cast<SOCKET>(socket.handle());
}

TestSocket Own(SOCKET socket) {
    return socket == INVALID_SOCKET ? TestSocket() : TestSocket(static_cast<std::intptr_t>(socket));
}

} // namespace

TestSocket::~TestSocket() {
    if (valid()) {
        ::closesocket(Handle(*this));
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

SocketLibrary::SocketLibrary() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        throw std::runtime_error("loopback server cannot start Winsock");
    }
}

SocketLibrary::~SocketLibrary() {
    ::WSACleanup();
}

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
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = ::htons(port); // NOLINT
    TestSocket listener = Own(::socket(family, SOCK_STREAM, IPPROTO_TCP));
    if (!listener.valid()) {
        throw std::runtime_error("loopback server has no socket");
    }
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
    if (receiveBuffer > 0) {
        ::setsockopt(Handle(listener), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    }
    int length = sizeof address;
    if (::bind(Handle(listener), reinterpret_cast<sockaddr*>(&address),
               family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0 ||
        ::listen(Handle(listener), backlog) != 0 ||
        ::getsockname(Handle(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback server cannot listen");
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    u_long nonBlocking = 1;
    ::ioctlsocket(Handle(listener), static_cast<long>(FIONBIO), &nonBlocking);
    port = ::ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port); // NOLINT
    return listener;
}

TestSocket Accept(const TestSocket& listener) {
    TestSocket connection = Own(::accept(Handle(listener), nullptr, nullptr));
    // An accepted socket takes its listener's mode; the server blocks on it.
    if (connection.valid()) {
        u_long blocking = 0;
        ::ioctlsocket(Handle(connection), static_cast<long>(FIONBIO), &blocking);
    }
    return connection;
}

// select(), as the engine waits: the suite then rests on no wait that the
// program itself does not use.
bool WaitReadable(const TestSocket& socket, int waitMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Handle(socket), &readable);
    fd_set failed = readable;
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    return ::select(0, &readable, nullptr, &failed, &wait) > 0;
}

std::ptrdiff_t Receive(const TestSocket& socket, std::span<char> buffer) {
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
    return ::recv(Handle(socket), buffer.data(), want, 0);
}

bool SendAll(const TestSocket& socket, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const int sent = ::send(Handle(socket), bytes.data(),
                                static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
        if (sent <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

void CloseWithReset(TestSocket socket) {
    const linger hard{1, 0};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    ::setsockopt(Handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof hard);
}

void CloseGracefully(TestSocket socket) {
    ::shutdown(Handle(socket), SD_SEND);
}

} // namespace trelvo::test

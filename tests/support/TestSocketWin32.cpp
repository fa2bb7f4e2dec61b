/*
 * Gives the loopback test server its TCP sockets on Windows, through Winsock. A SocketLibrary must
 * be alive before the first socket call and outlast the last one. Sockets travel as TestSocket
 * objects that close themselves, so the functions that end a connection only prepare the close
 * that follows when their parameter is destroyed.
 */
#include "tests/support/LoopbackAddress.h"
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

// Turns Winsock's failure value into an empty TestSocket, so callers need only ask valid().
TestSocket Own(SOCKET socket) {
    return socket == INVALID_SOCKET ? TestSocket() : TestSocket(static_cast<std::intptr_t>(socket));
}

} // namespace

TestSocket::~TestSocket() {
    if (valid()) {
        ::closesocket(Handle(*this));
    }
}

// A throw here means the destructor never runs, so WSACleanup is called only after a startup that
// succeeded.
SocketLibrary::SocketLibrary() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        throw std::runtime_error("loopback server cannot start Winsock");
    }
}

SocketLibrary::~SocketLibrary() {
    ::WSACleanup();
}

// The port goes in and out: getsockname reads back the bound one, so 0 returns as the port the
// system picked.
TestSocket ListenOnLoopback(int receiveBuffer, std::uint16_t& port, const std::string& host,
                            int backlog) {
    LoopbackAddress address = ReadLoopbackAddress(host, port);
    TestSocket listener = Own(::socket(address.family, SOCK_STREAM, IPPROTO_TCP));
    if (!listener.valid()) {
        throw std::runtime_error("loopback server has no socket");
    }
    // Set before listen, because accepted connections inherit the size.
    if (receiveBuffer > 0) {
        ::setsockopt(Handle(listener), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    }
    int length = sizeof address.storage;
    if (::bind(Handle(listener), address.get(), address.length()) != 0 ||
        ::listen(Handle(listener), backlog) != 0 ||
        ::getsockname(Handle(listener), address.get(), &length) != 0) {
        throw std::runtime_error("loopback server cannot listen");
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(Handle(listener), static_cast<long>(FIONBIO), &nonBlocking);
    port = address.port();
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
    // Winsock ignores select's first argument, hence the 0. The timeout is split into seconds and
    // microseconds: 1500 ms becomes 1 and 500000. A timeout and a failed select both give false.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Handle(socket), &readable);
    fd_set failed = readable;
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    return ::select(0, &readable, nullptr, &failed, &wait) > 0;
}

std::ptrdiff_t Receive(const TestSocket& socket, std::span<char> buffer) {
    // Winsock takes the length as an int, so one call asks for at most 1 MiB; a larger buffer may
    // come back partly filled, as with any recv.
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
    return ::recv(Handle(socket), buffer.data(), want, 0);
}

// A send may take fewer bytes than offered, so the loop goes on with the rest: 3 MiB needs at
// least three calls. An empty span succeeds without a call, and false may come after part of the
// data has gone out.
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
    // Lingering for zero seconds makes the close drop unsent data and send a reset.
    const linger hard{1, 0};
    ::setsockopt(Handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof hard);
}

// The shutdown queues the end of the stream behind the data already sent, before the parameter's
// destructor closes the socket.
void CloseGracefully(TestSocket socket) {
    ::shutdown(Handle(socket), SD_SEND);
}

} // namespace trelvo::test

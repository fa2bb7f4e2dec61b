#pragma once
// The few socket calls the loopback test server needs, over POSIX sockets or
// Winsock, so one server serves the suites of both builds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace trelvo::test {

// One connected or listening socket, closed with the object.
class TestSocket {
public:
    TestSocket() = default;
    explicit TestSocket(std::intptr_t handle)
        : m_handle(handle) {}
    ~TestSocket();
    TestSocket(TestSocket&& other) noexcept
        : m_handle(other.release()) {}
    TestSocket& operator=(TestSocket&& other) noexcept {
        if (this != &other) {
            TestSocket old(std::exchange(m_handle, other.release()));
        }
        return *this;
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool valid() const { return m_handle != Invalid; }
    std::intptr_t handle() const { return m_handle; }
    std::intptr_t release() { return std::exchange(m_handle, Invalid); }

    static constexpr std::intptr_t Invalid = -1;

private:
    std::intptr_t m_handle = Invalid;
};

// Keeps the socket library started for as long as it lives (Winsock counts
// its start-ups; elsewhere there is nothing to start).
class SocketLibrary {
public:
    SocketLibrary();
    ~SocketLibrary();
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// A listener on `host` (127.0.0.1, another loopback address or ::1) at
// `port`, or at a free one for 0; `receiveBuffer` > 0 sets SO_RCVBUF,
// which accepted connections inherit. Throws when it cannot listen. It does
// not block: a connection reported ready can be gone by the time it is
// accepted, and a blocked accept would keep the server from ever stopping.
TestSocket ListenOnLoopback(int receiveBuffer, std::uint16_t& port,
                            const std::string& host = "127.0.0.1", int backlog = 16);

// The next connection, blocking; an invalid socket when none is waiting.
TestSocket Accept(const TestSocket& listener);

// Whether bytes (or the peer's close) wait to be read within `waitMs`.
bool WaitReadable(const TestSocket& socket, int waitMs);

// Bytes read, 0 when the peer closed, < 0 on an error.
std::ptrdiff_t Receive(const TestSocket& socket, std::span<char> buffer);

// False when the peer is gone; never raises SIGPIPE.
bool SendAll(const TestSocket& socket, std::span<const char> bytes);

// Ends the connection with a reset instead of an orderly close.
void CloseWithReset(TestSocket socket);

// An orderly close that lets the client's last bytes drain first (Windows
// would otherwise reset a connection closed with unread bytes).
void CloseGracefully(TestSocket socket);

} // namespace trelvo::test

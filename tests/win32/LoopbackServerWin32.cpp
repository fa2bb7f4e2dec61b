// The loopback server and its helpers of tests/support, on Winsock, so the
// engine's suites run unchanged in the Windows build. Behaviour matches the
// POSIX implementation mode for mode.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "LoopbackServer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace trelvo::test {
namespace {

constexpr int PollSliceMs = 20;

// Windows socket handles fit in 32 bits, which lets the shared header keep its int.
SOCKET ToSocket(int fd) {
    // The cast goes through unsigned so that a handle with its top bit set is not sign-extended:
    // the int -2 becomes 0xFFFFFFFE, not a 64-bit value full of leading ones.
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

// Gives the total size of headers plus body, or npos while the blank line that ends the headers
// has not arrived. For "POST / HTTP/1.1", "Content-Length: 5" and the blank line, the headers end
// at offset 34, so the result is 34 + 4 + 5 = 43.
std::size_t ExpectedRequestSize(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::string::npos;
    }
    const auto key = bytes.find("Content-Length: ");
    // A match beyond the blank line belongs to the body, so the request counts as having no body
    // and ends with its headers.
    if (key == std::string::npos || key > end) {
        return end + 4;
    }
    // 16 is the length of "Content-Length: ", so the digits run from there to the end of that
    // header line. The name is matched with exactly this spelling and spacing.
    return end + 4 +
           static_cast<std::size_t>(
               std::stoull(bytes.substr(key + 16, bytes.find("\r\n", key) - key - 16)));
}

// Waits at most waitMs. A timeout and a failed poll both give false, while a closed or reset
// connection also gives true, so the recv that follows is what tells data from an ending.
bool Readable(SOCKET socket, int waitMs) {
    WSAPOLLFD entry{socket, POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, waitMs) > 0;
}

void Reset(SOCKET socket) {
    // Linger switched on with a time of zero makes closesocket drop unsent data and send a reset
    // instead of the usual orderly close.
    const linger hard{1, 0};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    ::closesocket(socket);
}

bool SendAll(SOCKET socket, const char* data, std::size_t size) {
    while (size > 0) {
        // send takes an int length and may accept fewer bytes than offered, so each call offers at
        // most 1 MiB and the loop moves on by what was really taken.
        const int sent =
            ::send(socket, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

LoopbackServer::LoopbackServer(Behaviour behaviour)
    : m_behaviour(std::move(behaviour)) {
    // Balanced in the destructor; Winsock counts start-ups.
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        throw std::runtime_error("loopback server cannot start Winsock");
    }
    // From here to the start of the thread, each failure must undo the earlier steps by hand,
    // because the destructor does not run for an object whose constructor throws.
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        ::WSACleanup();
        throw std::runtime_error("loopback server has no socket");
    }
    m_listener = static_cast<int>(listener);
    // Set on the listener before it listens, so that accepted connections start out with the small
    // buffer.
    if (m_behaviour.receiveBuffer > 0) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&m_behaviour.receiveBuffer), sizeof(int));
    }
    // The port stays zero, so the system picks a free one. getsockname then writes the chosen port
    // back into the same structure, where m_port is read from.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(listener);
        ::WSACleanup();
        throw std::runtime_error("loopback server cannot listen");
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    m_port = ::ntohs(address.sin_port);
    // Started last, since run() uses the listener as soon as it begins and nothing after this
    // point may fail.
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    // The order matters: the thread polls the listener in short slices and sees the flag at its
    // next check, so it has to be joined before the listener is closed and Winsock is released.
    m_stop = true;
    m_thread.join();
    ::closesocket(ToSocket(m_listener));
    ::WSACleanup();
}

// Takes effect from the next accepted connection, as serve() works on a copy it makes at its
// start.
void LoopbackServer::setBehaviour(const Behaviour& behaviour) {
    const std::lock_guard lock(m_mutex);
    m_behaviour = behaviour;
}

// Returns a copy made under the lock, so a caller's list does not grow with later connections and
// has to be fetched again.
std::vector<std::string> LoopbackServer::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

// One entry is added per accepted connection before a byte is read, so refused and silent
// connections count as well.
std::size_t LoopbackServer::connections() const {
    const std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool LoopbackServer::waitForConnections(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The condition is checked before waiting, so a count already reached returns at once. It says
    // that the connections were accepted, not that their requests have arrived.
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

bool LoopbackServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_serving.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(PollSliceMs));
    }
    return true;
}

// Connections are served one after another on this single thread; later ones wait in the listen
// queue until serve() returns.
void LoopbackServer::run() {
    while (!m_stop) {
        if (!Readable(ToSocket(m_listener), PollSliceMs)) {
            continue;
        }
        // Raised before accept and lowered after serve() has closed the socket, so that
        // waitUntilIdle() covers the whole exchange.
        m_serving = true;
        const SOCKET accepted = ::accept(ToSocket(m_listener), nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
            serve(static_cast<int>(accepted));
        }
        m_serving = false;
    }
}

void LoopbackServer::serve(int fd) {
    const SOCKET socket = ToSocket(fd);
    Behaviour behaviour;
    std::size_t index = 0;
    {
        // Settings and index are taken in one locked step. The entry is later reached by index,
        // not by reference, because the vector may move its strings as it grows.
        const std::lock_guard lock(m_mutex);
        behaviour = m_behaviour;
        index = m_requests.size();
        m_requests.emplace_back();
    }
    m_changed.notify_all();
    if (behaviour.action == Behaviour::Action::Refuse) {
        Reset(socket);
        return;
    }

    auto record = [&](const char* data, std::size_t size) {
        const std::lock_guard lock(m_mutex);
        m_requests[index].append(data, size);
    };
    auto received = [&] {
        const std::lock_guard lock(m_mutex);
        return m_requests[index];
    };
    // Reads until `done` says so; false when the client closed or the server stops.
    auto readUntil = [&](auto done) {
        std::vector<char> buffer(64 * 1024);
        while (!m_stop) {
            // Checked before the first read, so a condition that already holds returns without
            // touching the socket.
            if (done()) {
                return true;
            }
            if (!Readable(socket, PollSliceMs)) {
                continue;
            }
            if (behaviour.readDelay.count() > 0) {
                std::this_thread::sleep_for(behaviour.readDelay);
            }
            // A slow reader also takes small bites, otherwise one read could empty the buffer: 64
            // KiB at 4096 bytes each needs at least 16 delayed reads.
            const int want =
                behaviour.readDelay.count() > 0 ? 4096 : static_cast<int>(buffer.size());
            const int got = ::recv(socket, buffer.data(), want, 0);
            // Zero is an orderly close by the client and a negative result an error; both are
            // noted as the client being gone.
            if (got <= 0) {
                m_clientClosed = true;
                return false;
            }
            record(buffer.data(), static_cast<std::size_t>(got));
            m_changed.notify_all();
        }
        return false;
    };
    auto wholeRequest = [&] {
        // Works on a copy, so the lock is not held while the headers are parsed.
        const std::string bytes = received();
        const auto expected = ExpectedRequestSize(bytes);
        return expected != std::string::npos && bytes.size() >= expected;
    };

    // Handled before the whole request is awaited, as the reset is meant to hit in the middle of
    // it. With resetAfterBytes at zero nothing is read at all.
    if (behaviour.action == Behaviour::Action::ResetEarly) {
        readUntil([&] { return received().size() >= behaviour.resetAfterBytes; });
        Reset(socket);
        return;
    }
    if (!readUntil(wholeRequest)) {
        ::closesocket(socket);
        return;
    }
    switch (behaviour.action) {
    case Behaviour::Action::CloseSilently:
        ::closesocket(socket);
        return;
    case Behaviour::Action::Reset:
        Reset(socket);
        return;
    case Behaviour::Action::NeverReply:
        // The condition never holds, so this keeps reading and recording until the client closes
        // or the server stops.
        readUntil([] { return false; });
        ::closesocket(socket);
        return;
    default:
        break;
    }

    const std::string& reply = behaviour.reply;
    // Zero means the reply goes out in one piece. With 10 bytes and a piece of 4 the loop sends 4,
    // 4 and 2; an empty reply never enters it, so the step of zero does no harm.
    const std::size_t piece = behaviour.replyPiece > 0 ? behaviour.replyPiece : reply.size();
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        if (!SendAll(socket, reply.data() + at, std::min(piece, reply.size() - at))) {
            break;
        }
        if (behaviour.replyPiece > 0) {
            std::this_thread::sleep_for(behaviour.pieceDelay);
        }
    }
    if (behaviour.keepAlive) {
        // Like a production server: hold the connection until the client lets go.
        readUntil([] { return false; });
    }
    // Windows resets a connection closed with unread bytes; let the client's
    // last bytes drain first so a graceful close stays graceful.
    ::shutdown(socket, SD_SEND);
    ::closesocket(socket);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : m_name(std::move(name)) {
    // The old value is copied at once because the pointer from getenv may not survive the change
    // below. The flag records that there was a value to put back.
    if (const char* old = std::getenv(m_name.c_str())) {
        m_old = old;
        m_hadOld = true;
    }
    ::_putenv_s(m_name.c_str(), value.c_str());
}

ScopedEnv::~ScopedEnv() {
    // An empty value removes the variable.
    ::_putenv_s(m_name.c_str(), m_hadOld ? m_old.c_str() : "");
}

// Counts the handles open in this process, so a caller can compare the figure before and after
// some work; it stays zero if the query fails.
std::size_t OpenDescriptorCount() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

TempDir::TempDir() {
    std::random_device device;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("trelvo-test-" + std::to_string(device()));
        std::error_code error;
        // True only if this call made the folder. A name already in use gives false, and another
        // random number is tried, so two instances never share a folder.
        if (std::filesystem::create_directory(candidate, error)) {
            m_path = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw, for instance
    // when a file is still held open.
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    const std::string file = m_path + "\\" + name;
    // Binary mode keeps line feeds from being expanded. The stream is a temporary, so the file is
    // flushed and closed before its path is returned.
    std::ofstream(std::filesystem::path(file), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

} // namespace trelvo::test

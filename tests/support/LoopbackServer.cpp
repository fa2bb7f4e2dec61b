#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace trelvo::test {
namespace {

constexpr int PollSliceMs = 20;

std::size_t ExpectedRequestSize(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::string::npos;
    }
    const auto key = bytes.find("Content-Length: ");
    if (key == std::string::npos || key > end) {
        return end + 4;
    }
    return end + 4 + std::stoull(bytes.substr(key + 16, bytes.find("\r\n", key) - key - 16));
}

void Reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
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
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (m_behaviour.receiveBuffer > 0) {
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &m_behaviour.receiveBuffer, sizeof(int));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback server cannot listen");
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

void LoopbackServer::setBehaviour(const Behaviour& behaviour) {
    const std::lock_guard lock(m_mutex);
    m_behaviour = behaviour;
}

std::vector<std::string> LoopbackServer::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t LoopbackServer::connections() const {
    const std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool LoopbackServer::waitForConnections(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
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

void LoopbackServer::run() {
    while (!m_stop) {
        pollfd entry{m_listener, POLLIN, 0};
        if (::poll(&entry, 1, PollSliceMs) <= 0) {
            continue;
        }
        m_serving = true;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
        }
        m_serving = false;
    }
}

void LoopbackServer::serve(int fd) {
    Behaviour behaviour;
    std::size_t index = 0;
    {
        const std::lock_guard lock(m_mutex);
        behaviour = m_behaviour;
        index = m_requests.size();
        m_requests.emplace_back();
    }
    m_changed.notify_all();
    if (behaviour.action == Behaviour::Action::Refuse) {
        Reset(fd);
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
        std::vector<char> buffer(std::size_t{64} * 1024);
        while (!m_stop) {
            if (done()) {
                return true;
            }
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, PollSliceMs) <= 0) {
                continue;
            }
            if (behaviour.readDelay.count() > 0) {
                std::this_thread::sleep_for(behaviour.readDelay);
            }
            const std::size_t want = behaviour.readDelay.count() > 0 ? 4096 : buffer.size();
            const ssize_t got = ::recv(fd, buffer.data(), want, 0);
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
        const std::string bytes = received();
        const auto expected = ExpectedRequestSize(bytes);
        return expected != std::string::npos && bytes.size() >= expected;
    };

    if (behaviour.action == Behaviour::Action::ResetEarly) {
        readUntil([&] { return received().size() >= behaviour.resetAfterBytes; });
        Reset(fd);
        return;
    }
    if (!readUntil(wholeRequest)) {
        ::close(fd);
        return;
    }
    switch (behaviour.action) {
    case Behaviour::Action::CloseSilently:
        ::close(fd);
        return;
    case Behaviour::Action::Reset:
        Reset(fd);
        return;
    case Behaviour::Action::NeverReply:
        readUntil([] { return false; });
        ::close(fd);
        return;
    default:
        break;
    }

    const std::string& reply = behaviour.reply;
    const std::size_t piece = behaviour.replyPiece > 0 ? behaviour.replyPiece : reply.size();
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        if (!SendAll(fd, reply.data() + at, std::min(piece, reply.size() - at))) {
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
    ::close(fd);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) {
        m_old = old;
        m_hadOld = true;
    }
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_hadOld) {
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

std::size_t OpenDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelvo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string file = m_path + "/" + name;
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

} // namespace trelvo::test

#pragma once
// A client that speaks raw bytes to a service on loopback, from any address
// of 127.0.0.0/8, so that a test can be several clients, a slow one, or one
// that never finishes its request.

#include "upload/platform/UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace trelvo::test {

// How long a stand-in test waits for what must come: only a hang fails on
// it, and no test measures speed by it.
inline constexpr std::chrono::seconds Hang{10};

class RawClient {
public:
    // Connects to 127.0.0.1:`port` from `from` (an address of 127.0.0.0/8).
    explicit RawClient(int port, const std::string& from = "127.0.0.1") {
        m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (!m_fd || ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            throw std::runtime_error("cannot connect from " + from);
        }
    }

    // False once the service no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    }

    // Everything until the service closes the connection, by an end or by a
    // reset (see wasReset()); nothing when it has not closed within `wait`
    // (what came so far stays in received()).
    std::optional<std::string> readUntilClosed(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{m_fd.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[65536];
            const ssize_t got = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                m_reset = got < 0 && errno == ECONNRESET;
                return m_received;
            }
            m_received.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // True when the service reset the connection rather than ending it, which
    // may have thrown away some of what it sent.
    bool wasReset() const { return m_reset; }

    // Reads until a whole head has come, or `wait` passes.
    bool readHead(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (m_received.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{m_fd.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t got = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
            m_received.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    const std::string& received() const { return m_received; }

private:
    UniqueFd m_fd;
    std::string m_received;
    bool m_reset = false;
};

inline int StatusOfReply(const std::string& reply) {
    return reply.size() > 12 && reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0;
}

// The body of an upload as the program sends it, boundary "KKT".
inline std::string UploadForm(const std::string& user, const std::string& password,
                              const std::string& name, const std::string& bytes) {
    return "--KKT\r\nContent-Disposition: form-data; name=\"fld1\"\r\n\r\n" + user +
           "\r\n--KKT\r\nContent-Disposition: form-data; name=\"fld2\"\r\n\r\n" + password +
           "\r\n--KKT\r\nContent-Disposition: form-data; name=\"uploadedfile\"; filename=\"" +
           name + "\"\r\nContent-Type: image/png\r\n\r\n" + bytes +
           "\r\n--KKT\r\nContent-Disposition: form-data; "
           "name=\"upload\"\r\n\r\nupload\r\n--KKT--\r\n";
}

} // namespace trelvo::test

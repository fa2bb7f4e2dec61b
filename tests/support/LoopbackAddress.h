#pragma once
// The listener's address, read and reported the same way over POSIX sockets
// and Winsock.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace trelvo::test {

struct LoopbackAddress {
    sockaddr_storage storage{};
    int family = AF_INET;

    int length() const {
        return family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                  : static_cast<int>(sizeof(sockaddr_in));
    }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    // The port is at the same place in both families' addresses.
    std::uint16_t port() const {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
};

// `host`, a numeric address, at `port`; throws when it is none.
inline LoopbackAddress ReadLoopbackAddress(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("loopback server cannot read " + host);
    }
    LoopbackAddress address;
    address.family = found->ai_family;
    std::memcpy(&address.storage, found->ai_addr,
                std::min<std::size_t>(sizeof address.storage, found->ai_addrlen));
    ::freeaddrinfo(found);
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    return address;
}

} // namespace trelvo::test

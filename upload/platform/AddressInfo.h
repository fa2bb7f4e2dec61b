#pragma once
// What the two systems' look-ups and connects share: the question put to the
// resolver, the reading of its answers and the socket address of one of them.
// addrinfo and ADDRINFOW differ only in the type of the name, which none touches.

#include "upload/platform/Platform.h"

#include <algorithm>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace trelvo::platform {

// Stream addresses of both families; with `numericOnly` an address literal
// and no question to the network.
template <class AddressInfo> AddressInfo StreamHints(bool numericOnly) {
    AddressInfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    return hints;
}

// Copied out rather than cast: each answer's address is only as long as it says.
template <class AddressInfo> std::vector<IpAddress> AddressesOf(const AddressInfo* answer) {
    std::vector<IpAddress> addresses;
    for (; answer != nullptr; answer = answer->ai_next) {
        IpAddress address;
        if (answer->ai_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, answer->ai_addr, std::min<std::size_t>(sizeof in, answer->ai_addrlen));
            std::memcpy(address.bytes.data(), &in.sin_addr, 4);
        } else if (answer->ai_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, answer->ai_addr,
                        std::min<std::size_t>(sizeof in6, answer->ai_addrlen));
            address.v6 = true;
            std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    return addresses;
}

// The socket address of `address` at `port`; its length.
inline std::size_t ToSocketAddress(const IpAddress& address, std::uint16_t port,
                                   sockaddr_storage& storage) {
    storage = {};
    if (address.v6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
        std::memcpy(&storage, &in6, sizeof in6);
        return sizeof in6;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
    std::memcpy(&storage, &in, sizeof in);
    return sizeof in;
}

} // namespace trelvo::platform

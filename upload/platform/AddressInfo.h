#pragma once
// What the two systems' look-ups share: the question put to the resolver and
// the reading of its first answer. addrinfo and ADDRINFOW differ only in the
// type of the name, which neither touches.

#include "upload/platform/Platform.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

namespace trelvo::platform {

// IPv4 stream addresses only; with `numericOnly` a dotted address and no
// question to the network.
template <class AddressInfo> AddressInfo Ipv4StreamHints(bool numericOnly) {
    AddressInfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    return hints;
}

// Copied out rather than cast: the answer's address is only as long as it says.
template <class AddressInfo> Ipv4Address FirstIpv4Address(const AddressInfo& answer) {
    sockaddr_in first{};
    std::memcpy(&first, answer.ai_addr, std::min<std::size_t>(sizeof first, answer.ai_addrlen));
    Ipv4Address address{};
    std::memcpy(address.data(), &first.sin_addr, address.size());
    return address;
}

} // namespace trelvo::platform

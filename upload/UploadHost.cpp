#include "upload/UploadHost.h"

#include "upload/ProxyRules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace trelvo {
namespace {

EndpointSetting Refused(std::string_view value, std::string_view reason) {
    EndpointSetting setting;
    setting.error.append(1, '"')
        .append(value)
        .append("\" is not a usable upload server: ")
        .append(reason)
        .append(" (write host:port, with a port from 1 to 65535; an IPv6 address in brackets, "
                "as [::1]:8080).");
    return setting;
}

// A byte that no host name holds, and that would end or split the Host header.
bool BreaksTheHeader(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

// What an IPv6 address is written with; a zone (%eth0) has no place in a Host header.
bool IsIpv6Character(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

} // namespace

EndpointSetting ParseUploadServerSetting(std::string_view value) {
    if (value.empty()) {
        return {{std::string(UploadHost), UploadPort, std::string(UploadHost)}, {}};
    }
    // Falling back to the real service here would send a tester's login
    // there in clear: a value that names no server is refused instead.
    std::string_view host;
    std::string_view portText;
    bool bracketed = false;
    if (value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos) {
            return Refused(value, "its IPv6 address has no closing bracket");
        }
        host = value.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsIpv6Character) ||
            host.find(':') == std::string_view::npos) {
            return Refused(value, "there is no IPv6 address in its brackets");
        }
        if (close + 1 == value.size() || value[close + 1] != ':') {
            return Refused(value, "it has no port");
        }
        portText = value.substr(close + 2);
        bracketed = true;
    } else {
        const auto colon = value.rfind(':');
        if (colon == std::string_view::npos) {
            return Refused(value, "it has no port");
        }
        host = value.substr(0, colon);
        portText = value.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return Refused(value, "an IPv6 address must be written in brackets");
        }
    }
    if (host.empty()) {
        return Refused(value, "it has no host name");
    }
    if (std::any_of(host.begin(), host.end(), BreaksTheHeader)) {
        return Refused(value, "its host name holds a space or a control character");
    }
    if (portText.empty()) {
        return Refused(value, "it has no port");
    }
    unsigned long port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (end == portText.data()) {
        return Refused(value, "its port is not a number");
    }
    if (end != portText.data() + portText.size()) {
        return Refused(value, "there is text after its port");
    }
    if (error != std::errc{} || port == 0 || port > 65535) {
        return Refused(value, "its port is out of range");
    }
    UploadEndpoint endpoint;
    endpoint.host = std::string(host);
    endpoint.port = static_cast<std::uint16_t>(port);
    const std::string shown = bracketed ? "[" + endpoint.host + "]" : endpoint.host;
    endpoint.authority = port == UploadPort ? shown : shown + ":" + std::to_string(port);
    return {std::move(endpoint), {}};
}

EndpointSetting WithProxy(EndpointSetting setting) {
    if (!setting.usable()) {
        return setting;
    }
    ProxyChoice choice =
        ChooseProxy(setting.endpoint.host, setting.endpoint.port, ProxySettingsFromEnvironment());
    if (!choice.error.empty()) {
        return {{}, std::move(choice.error), true};
    }
    setting.endpoint.proxy = std::move(choice.proxy);
    return setting;
}

EndpointSetting UploadServerSetting() {
    const char* value = std::getenv(UploadServerVariable.data());
    return WithProxy(ParseUploadServerSetting(value == nullptr ? std::string_view{} : value));
}

} // namespace trelvo

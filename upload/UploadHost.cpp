#include "upload/UploadHost.h"

#include "common/Text.h"
#include "upload/ProxyRules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace trelvo {
namespace {

// One sentence that names the value once, made printable: the front ends put
// only the setting's name before it.
EndpointSetting Refused(std::string_view value, std::string_view reason) {
    EndpointSetting setting;
    setting.error.append(1, '"')
        .append(Printable(value))
        .append("\" is not a usable upload server: ")
        .append(reason)
        .append(" (write host:port or http://host:port/, with a port from 1 to 65535; an IPv6 "
                "address in brackets, as [::1]:8080).");
    return setting;
}

constexpr std::string_view HttpScheme = "http://";

// Why the part after an http:// address's host and port makes it more than a
// server, or nothing when it is empty or a lone "/". Only the server is ever
// taken from the setting: the request's path is the service's own.
std::string_view ExtraUrlParts(std::string_view rest) {
    const auto pathEnd = std::min(rest.find_first_of("?#"), rest.size());
    if (const auto path = rest.substr(0, pathEnd); !path.empty() && path != "/") {
        return "it has a path after the server";
    }
    if (pathEnd == rest.size()) {
        return {};
    }
    return rest[pathEnd] == '?' ? "it has a query (?...)" : "it has a fragment (#...)";
}

// A byte that no host name holds, and that would end or split the Host header.
bool BreaksTheHeader(char c) {
    // Through a signed char, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 host names pass.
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
    const std::string_view whole = value;
    // The address a browser and trelvo-standin show is what people copy.
    if (const auto schemeEnd = value.find("://"); schemeEnd != std::string_view::npos) {
        if (!EqualsNoCase(value.substr(0, schemeEnd + 3), HttpScheme)) {
            return Refused(whole, "only an http:// address can be used");
        }
        value.remove_prefix(schemeEnd + 3);
        const auto authorityEnd = std::min(value.find_first_of("/?#"), value.size());
        if (const auto reason = ExtraUrlParts(value.substr(authorityEnd)); !reason.empty()) {
            return Refused(whole, reason);
        }
        value = value.substr(0, authorityEnd);
    }
    if (value.find('@') != std::string_view::npos) {
        return Refused(whole, "it holds a user part (user@)");
    }
    std::string_view host;
    std::string_view portText;
    bool bracketed = false;
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        if (close == std::string_view::npos) {
            return Refused(whole, "its IPv6 address has no closing bracket");
        }
        host = value.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsIpv6Character) ||
            host.find(':') == std::string_view::npos) {
            return Refused(whole, "there is no IPv6 address in its brackets");
        }
        if (close + 1 == value.size() || value[close + 1] != ':') {
            return Refused(whole, "it has no port");
        }
        portText = value.substr(close + 2);
        bracketed = true;
    } else {
        const auto colon = value.rfind(':');
        if (colon == std::string_view::npos) {
            return Refused(whole, "it has no port");
        }
        host = value.substr(0, colon);
        portText = value.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return Refused(whole, "an IPv6 address must be written in brackets");
        }
    }
    if (host.empty()) {
        return Refused(whole, "it has no host name");
    }
    if (std::any_of(host.begin(), host.end(), BreaksTheHeader)) {
        return Refused(whole, "its host name holds a space or a control character");
    }
    if (portText.empty()) {
        return Refused(whole, "it has no port");
    }
    unsigned long port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (end == portText.data()) {
        return Refused(whole, "its port is not a number");
    }
    if (end != portText.data() + portText.size()) {
        return Refused(whole, "there is text after its port");
    }
    if (error != std::errc{} || port == 0 || port > 65535) {
        return Refused(whole, "its port is out of range");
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
        // The endpoint is dropped along with the error, so nobody can go on to connect directly,
        // past a proxy setting that was unusable.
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

#include "upload/UploadHost.h"

#include <algorithm>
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
        .append(" (write host:port, with a port from 1 to 65535).");
    return setting;
}

// A byte that no host name holds, and that would end or split the Host header.
bool BreaksTheHeader(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

} // namespace

EndpointSetting ParseUploadServerSetting(std::string_view value) {
    if (value.empty()) {
        return {{std::string(UploadHost), UploadPort, std::string(UploadHost)}, {}};
    }
    // Falling back to the real service here would send a tester's login
    // there in clear: a value that names no server is refused instead.
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) {
        return Refused(value, "it has no port");
    }
    const auto host = value.substr(0, colon);
    const auto portText = value.substr(colon + 1);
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
    endpoint.authority =
        port == UploadPort ? endpoint.host : endpoint.host + ":" + std::to_string(port);
    return {std::move(endpoint), {}};
}

EndpointSetting UploadServerSetting() {
    const char* value = std::getenv(UploadServerVariable.data()); // NOLINT(concurrency-mt-unsafe)
    return ParseUploadServerSetting(value == nullptr ? std::string_view{} : value);
}

} // namespace trelvo

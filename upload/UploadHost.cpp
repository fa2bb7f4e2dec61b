#include "UploadHost.h"

#include <charconv>
#include <cstdlib>

namespace trelvo {

UploadEndpoint ParseUploadEndpoint(std::string_view hostAndPort) {
    const auto colon = hostAndPort.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return {std::string(UploadHost), UploadPort, std::string(UploadHost)};
    }
    const auto portText = hostAndPort.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc{} || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return {std::string(UploadHost), UploadPort, std::string(UploadHost)};
    }
    UploadEndpoint endpoint;
    endpoint.host = std::string(hostAndPort.substr(0, colon));
    endpoint.port = static_cast<std::uint16_t>(port);
    endpoint.authority = port == UploadPort ? endpoint.host : std::string(hostAndPort);
    return endpoint;
}

EndpointSetting ParseUploadServerSetting(std::string_view value) {
    // Stand-in until the strict parse lands: same fallback as before.
    return {value.empty() ? UploadEndpoint{std::string(UploadHost), UploadPort,
                                           std::string(UploadHost)}
                          : ParseUploadEndpoint(value),
            {}};
}

EndpointSetting UploadServerSetting() {
    const char* value = std::getenv(UploadServerVariable.data()); // NOLINT(concurrency-mt-unsafe)
    return ParseUploadServerSetting(value == nullptr ? std::string_view{} : value);
}

UploadEndpoint CurrentUploadEndpoint() {
    // Read afresh each time: tests set the variable before they start a run.
    const char* value = std::getenv(UploadServerVariable.data()); // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || *value == '\0') {
        return {std::string(UploadHost), UploadPort, std::string(UploadHost)};
    }
    return ParseUploadEndpoint(value);
}

} // namespace trelvo

#pragma once
// Where uploads go. One constant names the service; TRELVO_UPLOAD_SERVER=host:port
// points a test or staging run elsewhere. An HTTP proxy, when the settings
// name one for the server, travels with the endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::string_view UploadHost = "upload.trelvo.com";
inline constexpr std::uint16_t UploadPort = 80;
inline constexpr std::string_view UploadServerVariable = "TRELVO_UPLOAD_SERVER";

// An HTTP proxy that requests go through.
struct ProxyEndpoint {
    std::string host; // looked up; an IPv6 address without its brackets
    std::uint16_t port{1080};
    // The Proxy-Authorization value ("Basic ..."), empty without a login.
    std::string authorization;
    // host:port for messages; never the login.
    std::string name;

    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

struct UploadEndpoint {
    std::string host; // looked up; an IPv6 address without its brackets
    std::uint16_t port{UploadPort};
    std::string authority;                // the Host header, the caption and the account page
    std::optional<ProxyEndpoint> proxy{}; // none: straight to host:port
};

// A value of TRELVO_UPLOAD_SERVER, judged: the endpoint it names, or why it
// names none. Programs refuse to start on an error rather than fall back to
// the real service, which would send a tester's login there in clear.
struct EndpointSetting {
    UploadEndpoint endpoint;
    std::string error; // empty when `endpoint` is usable
    // The error is the proxy setting's, and names that setting itself.
    bool proxyError = false;

    bool usable() const { return error.empty(); }
};

// UploadHost on port 80 for an empty value; else `value` must be host:port
// with a non-empty host and a port from 1 to 65535, and nothing after it, or
// the same as http://host:port with at most a "/" after it (the scheme in any
// case). An IPv6 address goes in brackets, [::1]:8080, and keeps them in the
// authority. The error names the value once, printable, in one sentence.
// Names no proxy: see WithProxy.
EndpointSetting ParseUploadServerSetting(std::string_view value);

// The setting with the proxy that the environment (and on Windows the user's
// system proxy) names for it; an error when a proxy setting is unusable.
EndpointSetting WithProxy(EndpointSetting setting);

// The setting as the environment holds it, proxy included. Each program reads
// it once, at start-up, and hands the endpoint on; nothing reads it during a run.
EndpointSetting UploadServerSetting();

} // namespace trelvo

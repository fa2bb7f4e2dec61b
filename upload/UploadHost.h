#pragma once
// Where uploads go. One constant names the service; TRELVO_UPLOAD_SERVER=host:port
// points a test or staging run elsewhere, and nothing else is configurable.

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::string_view UploadHost = "upload.trelvo.com";
inline constexpr std::uint16_t UploadPort = 80;
inline constexpr std::string_view UploadServerVariable = "TRELVO_UPLOAD_SERVER";

struct UploadEndpoint {
    std::string host; // looked up
    std::uint16_t port{UploadPort};
    std::string authority; // the Host header, the caption and the account page
};

// A value of TRELVO_UPLOAD_SERVER, judged: the endpoint it names, or why it
// names none. Programs refuse to start on an error rather than fall back to
// the real service, which would send a tester's login there in clear.
struct EndpointSetting {
    UploadEndpoint endpoint;
    std::string error; // empty when `endpoint` is usable

    bool usable() const { return error.empty(); }
};

// UploadHost on port 80 for an empty value; else `value` must be host:port
// with a non-empty host and a port from 1 to 65535, and nothing after it.
EndpointSetting ParseUploadServerSetting(std::string_view value);

// The setting as the environment holds it. Each program reads it once, at
// start-up, and hands the endpoint on; nothing reads it during a run.
EndpointSetting UploadServerSetting();

} // namespace trelvo

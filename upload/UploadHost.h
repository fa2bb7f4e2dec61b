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

// UploadHost on port 80 unless TRELVO_UPLOAD_SERVER holds a valid host:port.
UploadEndpoint CurrentUploadEndpoint();
UploadEndpoint ParseUploadEndpoint(std::string_view hostAndPort);

} // namespace trelvo

#pragma once
// The bytes of one upload request around the file's own bytes: the header
// block, the body prefix (login fields and the file part's headers) and the
// body suffix (the closing field and the final boundary).

#include "upload/UploadHost.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::string_view UploadPath = "/quickuploaddesktop.php";
inline constexpr std::string_view DefaultBoundary = "KKT";

struct UploadRequest {
    std::string header;
    std::string bodyPrefix;
    std::string bodySuffix;
};

struct RequestOptions {
    std::string host{UploadHost}; // the Host header's value
    std::string boundary{DefaultBoundary};
    // Through an HTTP proxy: the request line names the whole URL
    // (http://host/...), and the proxy's login, if any, goes along.
    bool throughProxy = false;
    std::string proxyAuthorization{}; // the Proxy-Authorization value, or empty
};

// Text to the 8-bit character set the server reads: UTF-8 on POSIX, the
// thread's ANSI code page on Windows. Values are converted whole, never dropped.
std::string ConvertToAnsi(std::string_view utf8);

// "jpeg", "bmp" or "png" from the last three bytes of the 8-bit file name.
std::string_view GetImageType(std::string_view fileName);

// The last component of `path` with A to Z lower-cased, in UTF-8: what the
// status line shows and, converted, what the request names. The path itself
// keeps its case, since POSIX file systems tell case apart.
std::string DisplayFileName(const std::filesystem::path& path);

// The filename parameter as browsers escape it: '"' %22, CR %0D, LF %0A.
std::string EscapeFileNameParameter(std::string_view fileName);

UploadRequest BuildUploadRequest(const std::filesystem::path& path, std::string_view userName,
                                 std::string_view password, std::uint64_t fileSize,
                                 const RequestOptions& options = {});

// Finds a needle in a byte stream handed over in arbitrary pieces.
class StreamSearch {
public:
    explicit StreamSearch(std::string needle);
    void feed(std::span<const char> bytes);
    bool found() const { return m_found; }

private:
    std::string m_needle;
    std::string m_tail; // the last needle-1 bytes seen, for matches across pieces
    bool m_found = false;
};

// A boundary of letters and digits, longer than "KKT", whose delimiter does
// not occur in any of `texts`; the file is checked by the caller.
std::string RandomBoundary();

// Whether the file's bytes hold `delimiter` anywhere; nullopt when the file
// cannot be read.
using DelimiterScan = std::function<std::optional<bool>(const std::string& delimiter)>;

// The boundary for one request: "KKT" unless its delimiter occurs in the file
// or in the 8-bit login values; then a longer one that occurs in none of them.
std::optional<std::string> ChooseBoundary(std::string_view user, std::string_view password,
                                          const DelimiterScan& fileContains);

} // namespace trelvo

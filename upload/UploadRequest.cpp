/*
 * Builds the text that surrounds a file in a multipart form POST, and finds a boundary that the
 * content does not contain. The boundary has to be settled first, because it appears in the
 * header, the prefix and the suffix and so counts towards Content-Length. The file's bytes are not
 * held here: the request takes only their number, and the sender puts them between prefix and
 * suffix. StreamSearch can look for a delimiter in bytes that arrive piece by piece.
 */
#include "upload/UploadRequest.h"

#include "upload/platform/Platform.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace trelvo {

std::string ConvertToAnsi(std::string_view utf8) {
    return platform::Utf8ToAnsi(utf8);
}

// The comparison is case-sensitive and relies on a name already lower-cased, as BuildUploadRequest
// passes it. Any other ending, or a name under three bytes, counts as jpeg.
std::string_view GetImageType(std::string_view fileName) {
    std::string_view type = "jpeg";
    if (fileName.size() >= 3) {
        const auto last3 = fileName.substr(fileName.size() - 3);
        if (last3 == "bmp") {
            type = "bmp";
        }
        if (last3 == "png") {
            type = "png";
        }
    }
    return type;
}

std::string DisplayFileName(const std::filesystem::path& path) {
    std::string name = platform::FileNameUtf8(path);
    // Only ASCII letters change, whatever the locale, so the bytes of a multi-byte UTF-8 character
    // stay intact.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return name;
}

// A raw quote would end the filename parameter early, and a raw line break would end its header
// line.
std::string EscapeFileNameParameter(std::string_view fileName) {
    std::string escaped;
    escaped.reserve(fileName.size());
    for (const char c : fileName) {
        switch (c) {
        case '"':
            escaped += "%22";
            break;
        case '\r':
            escaped += "%0D";
            break;
        case '\n':
            escaped += "%0A";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// `fileSize` must equal the number of file bytes sent, since Content-Length is computed from it.
// The login values go in unescaped, so the boundary in `options` must be one that occurs in
// neither of them.
UploadRequest BuildUploadRequest(const std::filesystem::path& path, std::string_view userName,
                                 std::string_view password, std::uint64_t fileSize,
                                 const RequestOptions& options) {
    const std::string fileName = ConvertToAnsi(DisplayFileName(path));
    const std::string user = ConvertToAnsi(userName);
    const std::string pass = ConvertToAnsi(password);
    const std::string_view boundary = options.boundary;

    UploadRequest request;
    auto& prefix = request.bodyPrefix;
    prefix.append("--").append(boundary).append("\r\n");
    prefix.append("Content-Disposition: form-data; name=\"fld1\"\r\n\r\n")
        .append(user)
        .append("\r\n--")
        .append(boundary)
        .append("\r\n");
    prefix.append("Content-Disposition: form-data; name=\"fld2\"\r\n\r\n")
        .append(pass)
        .append("\r\n--")
        .append(boundary)
        .append("\r\n");
    prefix.append("Content-Disposition: form-data; name=\"uploadedfile\"; filename=\"")
        .append(EscapeFileNameParameter(fileName))
        .append("\"\r\n");
    prefix.append("Content-Type: image/").append(GetImageType(fileName)).append("\r\n");
    prefix.append("Content-Transfer-Encoding: binary\r\n\r\n");

    auto& suffix = request.bodySuffix;
    // The leading line break belongs to the delimiter, not to the file, so the picture arrives
    // without extra bytes.
    suffix.append("\r\n--").append(boundary).append("\r\n");
    suffix.append("Content-Disposition: form-data; name=\"upload\"\r\n\r\n");
    suffix.append("upload\r\n\r\n--").append(boundary).append("--\r\n\r\n");

    // With a prefix of 400 bytes, a file of 10000 and a suffix of 80, the length is 10480; the
    // header block itself does not count.
    const std::uint64_t bodyLength = prefix.size() + fileSize + suffix.size();
    auto& header = request.header;
    header.append("POST ");
    if (options.throughProxy) {
        header.append("http://").append(options.host);
    }
    header.append(UploadPath).append(" HTTP/1.1\r\n");
    header.append("Host: ").append(options.host).append("\r\n");
    if (options.throughProxy && !options.proxyAuthorization.empty()) {
        header.append("Proxy-Authorization: ").append(options.proxyAuthorization).append("\r\n");
    }
    header.append("Content-Type: multipart/form-data; boundary=").append(boundary).append("\r\n");
    header.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n\r\n");
    return request;
}

StreamSearch::StreamSearch(std::string needle)
    : m_needle(std::move(needle)) {}

// A match may straddle pieces, so the last needle-1 bytes are carried over. For --KKT that is
// four: after "ab--K" the tail is "b--K", and with "KTcd" the seam "b--KKTcd" holds the needle.
// Once found, further input is ignored; an empty needle counts as found at the first call.
void StreamSearch::feed(std::span<const char> bytes) {
    if (m_found || m_needle.empty() || bytes.empty()) {
        m_found = m_found || m_needle.empty();
        return;
    }
    const std::string_view chunk(bytes.data(), bytes.size());
    const std::size_t keep = m_needle.size() - 1;
    // The seam: the kept tail and the start of this piece.
    std::string seam = m_tail;
    seam.append(chunk.substr(0, std::min(keep, chunk.size())));
    if (seam.find(m_needle) != std::string::npos ||
        chunk.find(m_needle) != std::string_view::npos) {
        m_found = true;
        return;
    }
    if (chunk.size() >= keep) {
        m_tail.assign(chunk.substr(chunk.size() - keep));
    } else {
        // A piece shorter than the tail adds to it instead of replacing it, so a needle spread
        // over many tiny pieces is still found.
        m_tail = seam.substr(seam.size() > keep ? seam.size() - keep : 0);
    }
}

std::string RandomBoundary() {
    static constexpr std::string_view alphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string boundary{DefaultBoundary};
    while (boundary.size() < 40) {
        boundary += alphabet[pick(device)];
    }
    return boundary;
}

// `user` and `password` must be the converted bytes that go into the body, or the check would
// cover different text. Each attempt scans the file anew, the first with the default boundary and
// up to seven with random ones. An empty result means either an unreadable file or eight
// collisions.
std::optional<std::string> ChooseBoundary(std::string_view user, std::string_view password,
                                          const DelimiterScan& fileContains) {
    std::string boundary{DefaultBoundary};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string delimiter = "--" + boundary;
        const auto inFile = fileContains(delimiter);
        if (!inFile) {
            return std::nullopt;
        }
        if (!*inFile && user.find(delimiter) == std::string_view::npos &&
            password.find(delimiter) == std::string_view::npos) {
            return boundary;
        }
        boundary = RandomBoundary();
    }
    return std::nullopt;
}

} // namespace trelvo

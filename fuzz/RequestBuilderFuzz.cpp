// The request builder and the boundary choice with arbitrary login values,
// paths, file bytes and sizes. Input: user, password and path as fields, a
// 64-bit size, then the file's bytes.

#include "fuzz/FuzzTargets.h"
#include "upload/UploadRequest.h"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::fuzz {
namespace {

std::string Text(Input bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool StartsWith(std::string_view text, std::string_view start) {
    return text.starts_with(start);
}

std::size_t Count(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The header block names the boundary and counts exactly the body that follows.
std::string CheckHeader(const UploadRequest& request, std::uint64_t fileSize) {
    std::string_view header = request.header;
    constexpr std::string_view RequestLine = "POST /quickuploaddesktop.php HTTP/1.1\r\n";
    TRELVO_FUZZ_CHECK(StartsWith(header, RequestLine));
    header.remove_prefix(RequestLine.size());
    const std::string host = "Host: " + std::string(UploadHost) + "\r\n";
    TRELVO_FUZZ_CHECK(StartsWith(header, host));
    header.remove_prefix(host.size());

    constexpr std::string_view TypeLine = "Content-Type: multipart/form-data; boundary=";
    TRELVO_FUZZ_CHECK(StartsWith(header, TypeLine));
    header.remove_prefix(TypeLine.size());
    const auto typeEnd = header.find("\r\n");
    TRELVO_FUZZ_CHECK(typeEnd != std::string_view::npos);
    std::string boundary(header.substr(0, typeEnd));
    header.remove_prefix(typeEnd + 2);
    TRELVO_FUZZ_CHECK(!boundary.empty() && boundary.size() <= 70);
    for (const char c : boundary) {
        TRELVO_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                          (c >= 'a' && c <= 'z'));
    }

    constexpr std::string_view LengthLine = "Content-Length: ";
    TRELVO_FUZZ_CHECK(StartsWith(header, LengthLine));
    header.remove_prefix(LengthLine.size());
    TRELVO_FUZZ_CHECK(header.size() > 4 && header.ends_with("\r\n\r\n"));
    const std::string_view digits = header.substr(0, header.size() - 4);
    std::uint64_t length = 0;
    for (const char c : digits) {
        TRELVO_FUZZ_CHECK(c >= '0' && c <= '9');
        TRELVO_FUZZ_CHECK(!__builtin_mul_overflow(length, 10u, &length));
        TRELVO_FUZZ_CHECK(!__builtin_add_overflow(length, static_cast<unsigned>(c - '0'), &length));
    }
    TRELVO_FUZZ_CHECK(digits.size() == 1 || digits.front() != '0');
    std::uint64_t body = 0;
    TRELVO_FUZZ_CHECK(!__builtin_add_overflow(request.bodyPrefix.size(), fileSize, &body));
    TRELVO_FUZZ_CHECK(!__builtin_add_overflow(body, request.bodySuffix.size(), &body));
    TRELVO_FUZZ_CHECK(length == body);
    return boundary;
}

// The filename parameter stays inside its quotes and on its own line.
void CheckFileNameParameter(std::string_view prefix, const std::string& boundary) {
    // The file part's headers follow the last delimiter of the prefix; the
    // login values before it may hold anything.
    const std::string delimiter = "\r\n--" + boundary + "\r\n";
    const auto at = prefix.rfind(delimiter);
    TRELVO_FUZZ_CHECK(at != std::string_view::npos);
    std::string_view rest = prefix.substr(at + delimiter.size());
    constexpr std::string_view Start =
        "Content-Disposition: form-data; name=\"uploadedfile\"; filename=\"";
    TRELVO_FUZZ_CHECK(StartsWith(rest, Start));
    rest.remove_prefix(Start.size());
    const auto lineEnd = rest.find("\r\n");
    TRELVO_FUZZ_CHECK(lineEnd != std::string_view::npos && lineEnd > 0 && rest[lineEnd - 1] == '"');
    const std::string_view value = rest.substr(0, lineEnd - 1);
    TRELVO_FUZZ_CHECK(value.find_first_of("\"\r\n") == std::string_view::npos);
    rest.remove_prefix(lineEnd + 2);
    TRELVO_FUZZ_CHECK(
        rest == "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n" ||
        rest == "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\n" ||
        rest == "Content-Type: image/bmp\r\nContent-Transfer-Encoding: binary\r\n\r\n");
}

// A strict multipart reading of the whole body gives back exactly the four
// values that went in: no value ends its part early or adds a part.
void CheckParts(const std::string& body, const std::string& boundary,
                const std::vector<std::string_view>& contents) {
    const std::string delimiter = "\r\n--" + boundary;
    // A delimiter is a line of its own; a lenient parser also takes a bare LF.
    TRELVO_FUZZ_CHECK(StartsWith(body, "--" + boundary + "\r\n"));
    TRELVO_FUZZ_CHECK(Count(body, "\n--" + boundary) == contents.size());
    TRELVO_FUZZ_CHECK(body.ends_with(delimiter + "--\r\n\r\n"));

    const std::string framed = "\r\n" + body;
    std::size_t at = delimiter.size();
    for (const auto expected : contents) {
        const auto next = framed.find(delimiter, at);
        TRELVO_FUZZ_CHECK(next != std::string::npos);
        const std::string_view part = std::string_view(framed).substr(at, next - at);
        const auto headersEnd = part.find("\r\n\r\n");
        TRELVO_FUZZ_CHECK(headersEnd != std::string_view::npos);
        TRELVO_FUZZ_CHECK(part.substr(headersEnd + 4) == expected);
        at = next + delimiter.size();
    }
    TRELVO_FUZZ_CHECK(std::string_view(framed).substr(at) == "--\r\n\r\n");
}

} // namespace

int FuzzRequestBuilder(Input input) {
    FieldReader reader(input);
    const std::string user = Text(reader.field());
    const std::string password = Text(reader.field());
    const std::string path = Text(reader.field());
    // Any size a file can have: off_t is signed 64-bit.
    const std::uint64_t size =
        reader.integer(8) & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::string file = Text(reader.rest());

    // The choice the transfer makes for the same values and bytes.
    const std::string user8 = ConvertToAnsi(user);
    const std::string password8 = ConvertToAnsi(password);
    const auto boundary = ChooseBoundary(user8, password8, [&](const std::string& delimiter) {
        return std::optional<bool>(file.find(delimiter) != std::string::npos);
    });
    TRELVO_FUZZ_CHECK(boundary.has_value());
    const std::string oldDelimiter = "--" + std::string(DefaultBoundary);
    if (file.find(oldDelimiter) == std::string::npos &&
        user8.find(oldDelimiter) == std::string::npos &&
        password8.find(oldDelimiter) == std::string::npos) {
        TRELVO_FUZZ_CHECK(*boundary == DefaultBoundary);
    }
    const RequestOptions options{std::string(UploadHost), *boundary};

    // Any measured size: the header counts it exactly.
    const UploadRequest sized = BuildUploadRequest(path, user, password, size, options);
    TRELVO_FUZZ_CHECK(CheckHeader(sized, size) == *boundary);
    CheckFileNameParameter(sized.bodyPrefix, *boundary);

    // The real bytes: the body holds each value whole, and nothing but the
    // intended delimiters starts a line.
    const UploadRequest request = BuildUploadRequest(path, user, password, file.size(), options);
    TRELVO_FUZZ_CHECK(CheckHeader(request, file.size()) == *boundary);
    TRELVO_FUZZ_CHECK(request.bodyPrefix == sized.bodyPrefix &&
                      request.bodySuffix == sized.bodySuffix);
    CheckParts(request.bodyPrefix + file + request.bodySuffix, *boundary,
               // The fixed closing field carries its own line end before the
               // close delimiter.
               {user8, password8, file, "upload\r\n"});
    return 0;
}

} // namespace trelvo::fuzz

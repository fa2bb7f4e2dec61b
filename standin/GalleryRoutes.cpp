// What was uploaded, for people: the gallery of every account's pictures and
// the stored files themselves, a picture shown inline and anything else
// offered as a download, large files sent in pieces.

#include "common/Text.h"
#include "standin/Html.h"
#include "standin/Replies.h"
#include "standin/StandinService.h"

#include <algorithm>
#include <array>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::standin {
namespace {

// The content provider below puts a buffer of this size on the stack, so it bounds what one call
// sends.
constexpr std::size_t FileReadPiece = std::size_t{64} * 1024;
// Larger stored files go out in pieces rather than through one buffer.
constexpr std::size_t WholeFileReplyBytes = std::size_t{1024} * 1024;

// Goes by the ending of the name alone and does not look at the bytes. An empty result means "not
// a picture": the gallery then shows a plain link and the file route offers a download, so a type
// added here changes both. A name without a dot, or ending in one, has an empty extension and gets
// the same result.
std::string_view ContentTypeOf(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string extension(dot == std::string_view::npos ? std::string_view()
                                                        : name.substr(dot + 1));
    // Folds ASCII letters only, whatever the locale, so "A.JPG" and "a.jpg" get the same type.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (extension == "jpg" || extension == "jpeg" || extension == "jpe") {
        return "image/jpeg";
    }
    if (extension == "png") {
        return "image/png";
    }
    if (extension == "bmp") {
        return "image/bmp";
    }
    if (extension == "gif") {
        return "image/gif";
    }
    if (extension == "webp") {
        return "image/webp";
    }
    return {};
}

// Rounds to the nearest whole unit by adding half a unit before dividing: 1535 bytes give (1535 +
// 512) / 1024 = 1 KiB, 1536 bytes give 2 KiB.
std::string FormatSize(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    constexpr std::uint64_t KiB = 1024;
    constexpr std::uint64_t MiB = KiB * KiB;
    if (bytes < MiB) {
        return std::to_string((bytes + KiB / 2) / KiB) + " KiB";
    }
    return std::to_string((bytes + MiB / 2) / MiB) + " MiB";
}

} // namespace

void StandinService::routeGallery(httplib::Server& server) {
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        std::string body = "<h1>Uploaded pictures</h1>\n<p><a href=\"/createaccount.php\">Create "
                           "an account</a></p>\n";
        const auto users = m_accounts.users();
        if (users.empty()) {
            body += "<p>No accounts yet.</p>\n";
        }
        for (const auto& user : users) {
            body += "<h2>" + HtmlEscape(user) + "</h2>\n";
            const auto files = m_uploads.list(user);
            if (files.empty()) {
                body += "<p>Nothing uploaded yet.</p>\n";
                continue;
            }
            body += "<ul class=\"pictures\">\n";
            for (const auto& file : files) {
                // Each part is encoded by itself, so a '#' or '?' in a name stays inside its
                // segment and the pattern in routeStoredFiles still finds two parts. The link
                // carries the stored name unchanged; only the visible text goes through Printable.
                const std::string url = std::string(FilesRoute) + UrlEncodeSegment(user) + "/" +
                                        UrlEncodeSegment(file.name);
                // Names stored before controls were kept out of them are shown escaped.
                const std::string name = HtmlEscape(Printable(file.name));
                body += "<li><a href=\"" + url + "\">";
                if (!ContentTypeOf(file.name).empty()) {
                    body += "<img src=\"";
                    body += url;
                    body += "\" alt=\"";
                    body += name;
                    body += "\" loading=\"lazy\">";
                }
                body += name + "</a> (" + FormatSize(file.size) + ")</li>\n";
            }
            body += "</ul>\n";
        }
        SetPage(res, 200, "Uploaded pictures", body);
    });
}

void StandinService::routeStoredFiles(httplib::Server& server) {
    server.Get(
        R"(/files/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string user = req.matches[1];
            const std::string name = req.matches[2];
            // Shared because the content provider runs after this handler has returned, and
            // std::function needs a callable it can copy.
            auto file = std::make_shared<UniqueFd>(m_uploads.open(user, name));
            struct stat info {};
            if (!*file || ::fstat(file->get(), &info) != 0) {
                // The body stays empty, which is what makes the error handler from AnswerErrors
                // write the page.
                res.status = 404;
                return;
            }
            std::string_view type = ContentTypeOf(name);
            if (type.empty()) {
                // Not a picture: the browser saves it instead of showing it.
                type = "application/octet-stream";
                // The encoding also keeps quotes and line ends in the name from breaking the
                // header.
                res.set_header("Content-Disposition",
                               "attachment; filename*=UTF-8''" + UrlEncodeSegment(name));
            }
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Content-Security-Policy", "default-src 'none'");
            const auto size = static_cast<std::size_t>(info.st_size);
            if (size <= WholeFileReplyBytes) {
                std::string bytes(size, '\0');
                // The size was taken before the read, so a file that has shrunk since gives a 500
                // instead of a picture padded with zero bytes.
                if (::pread(file->get(), bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
                    res.status = 500;
                    return;
                }
                res.set_content(bytes, std::string(type));
                return;
            }
            // cpp-httplib calls the provider with a growing offset until all is sent: 1 MiB + 1
            // byte takes sixteen full pieces and one of a single byte. pread is given its offset,
            // so no file position is kept between calls.
            res.set_content_provider(
                size, std::string(type),
                [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::array<char, FileReadPiece> buffer{};
                    const ssize_t got =
                        ::pread(file->get(), buffer.data(), std::min(length, buffer.size()),
                                static_cast<off_t>(offset));
                    // The length has already gone out in the headers, so a read error or an early
                    // end can only break the transfer off, which false does.
                    if (got <= 0) {
                        return false;
                    }
                    return sink.write(buffer.data(), static_cast<std::size_t>(got));
                });
        });
}

} // namespace trelvo::standin

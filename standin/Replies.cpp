/*
 * Builds the answers as pages through SetPage, which sets status, security headers and body
 * together. Upload replies differ in their markers: none for success, ErrorMarker alone for a
 * wrong login, both markers for other failures. Requests that reach cpp-httplib are answered
 * through its Response, by a route or by the handlers AnswerErrors installs. RefusalReply uses the
 * same functions for requests stopped earlier, then turns the page into raw bytes.
 */
#include "standin/Replies.h"

#include "standin/Html.h"
#include "standin/StandinService.h"

namespace trelvo::standin {
namespace {

// img-src 'self' lets the gallery show pictures from the file route, and form-action 'self' lets
// forms post back to this service; scripts stay blocked through default-src.
const char* PageSecurityPolicy = "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                                 "form-action 'self'; frame-ancestors 'none'";

const char* StatusText(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// The HTTP layer never saw these requests, so their answers are put together here,
// with the same page and headers a route would give them.
std::string RawReply(int status, std::string_view body) {
    // These headers repeat those of SetPage, because RefusalReply keeps only the body of its
    // Response: a header changed there must be changed here too.
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nContent-Security-Policy: " + PageSecurityPolicy +
                        "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store"
                        "\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

} // namespace

void SetPage(httplib::Response& res, int status, std::string_view title,
             std::string_view bodyHtml) {
    res.status = status;
    res.set_header("Content-Security-Policy", PageSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(Page(title, bodyHtml), "text/html; charset=utf-8");
}

void ReplyAccepted(httplib::Response& res) {
    SetPage(res, 200, "Upload", "<p>Upload received.</p>");
}

void ReplyLoginRejected(httplib::Response& res) {
    SetPage(res, 403, "Upload",
            std::string("<p>") + std::string(ErrorMarker) + ": Invalid username or password.</p>");
}

// The reason is escaped here, so callers pass plain text.
void ReplyProcessingError(httplib::Response& res, int status, std::string_view reason) {
    SetPage(res, status, "Upload",
            "<p>" + std::string(ErrorMarker) + " " + std::string(ProcessMarker) + ": " +
                HtmlEscape(reason) + "</p>");
}

// The uploader reports this as a processing error, which it is, rather than as a wrong
// password.
void ReplyWaiting(httplib::Response& res, std::chrono::seconds wait) {
    ReplyProcessingError(
        res, 429, "Too many failed logins; try again in " + std::to_string(wait.count()) + " s.");
    res.set_header("Retry-After", std::to_string(wait.count()));
}

// Callers pass the configured picture limit. The body limit for uploads is 64 KiB higher, to leave
// room for the form around the picture.
std::string TooLargeReason(std::uint64_t limit) {
    return "The picture is larger than the limit of " + std::to_string(limit) + " bytes.";
}

std::string RefusalReply(int status, std::string_view path, std::uint64_t maxUploadBytes) {
    // Never sent: it only lets the page functions below run, and its body is then taken out.
    httplib::Response res;
    const std::string reason = status == 413   ? TooLargeReason(maxUploadBytes)
                               : status == 431 ? std::string("The request has too many headers.")
                               : status == 408 ? std::string("The request came too slowly.")
                               : status == 503
                                   ? std::string("Too many connections from this address.")
                                   : std::string("The request could not be read.");
    if (path == UploadRoute) {
        ReplyProcessingError(res, status, reason);
    } else {
        SetPage(res, status, "Error",
                "<p>" + HtmlEscape(reason) + "</p><p><a href=\"/\">Uploaded pictures</a></p>");
    }
    return RawReply(status, res.body);
}

void AnswerErrors(httplib::Server& server, std::uint64_t maxUploadBytes) {
    // The explicit type picks one of two overloads of set_error_handler; a bare lambda would
    // convert to both and be ambiguous.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [maxUploadBytes](const httplib::Request& req, httplib::Response& res) {
            // cpp-httplib also calls this for error statuses that a route set itself. A body means
            // the route has already written its page, such as a rejected login, and that page must
            // stay.
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            if (req.path == UploadRoute) {
                // Refused by the HTTP layer before the handler ran: too large or malformed.
                ReplyProcessingError(res, res.status,
                                     res.status == 413
                                         ? TooLargeReason(maxUploadBytes)
                                         : std::string("The request could not be read."));
                return httplib::Server::HandlerResponse::Handled;
            }
            const std::string text =
                res.status == 404 ? "Not found." : "The request could not be served.";
            SetPage(res, res.status, text,
                    "<p>" + text + "</p><p><a href=\"/\">Uploaded pictures</a></p>");
            return httplib::Server::HandlerResponse::Handled;
        }));

    // Nothing of the exception is shown to the client. The page written here has a body, so the
    // error handler above leaves it alone.
    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, const std::exception_ptr&) {
            if (req.path == UploadRoute) {
                ReplyProcessingError(res, 500, "The request could not be processed.");
            } else {
                SetPage(res, 500, "Error", "<p>The request could not be served.</p>");
            }
        });
}

} // namespace trelvo::standin

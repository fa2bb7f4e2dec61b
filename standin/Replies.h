#pragma once
// What the stand-in answers, in one place: every page carries the same
// security headers, and the markers the uploader reads ("TGERROR",
// "PROCESS") are written only here, whether a route, the error handler or
// the connection loop (before any route ran) gives the answer.

#include "common/Text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <httplib.h>
#include <string>
#include <string_view>

namespace trelvo::standin {

// An HTML page with the stand-in's security headers.
void SetPage(httplib::Response& res, int status, std::string_view title, std::string_view bodyHtml);

// The uploader reads nothing of these replies but their markers; the text around them is for
// people.
void ReplyAccepted(httplib::Response& res);
void ReplyLoginRejected(httplib::Response& res);
void ReplyProcessingError(httplib::Response& res, int status, std::string_view reason);
// A login that failed too often is told to come back later.
void ReplyWaiting(httplib::Response& res, std::chrono::seconds wait);

std::string TooLargeReason(std::uint64_t limit);

// The whole reply, status line and headers included, to a request refused
// before it reached the HTTP layer: too large, too slow, too many headers or
// connections. An upload gets the markers, anything else a page.
std::string RefusalReply(int status, std::string_view path, std::uint64_t maxUploadBytes);

// Answers what the HTTP layer refused itself, and any route that threw, the
// same way.
void AnswerErrors(httplib::Server& server, std::uint64_t maxUploadBytes);

// How much of a client's text goes to the log and a terminal.
inline constexpr std::size_t LoggedTextBytes = 256;

} // namespace trelvo::standin

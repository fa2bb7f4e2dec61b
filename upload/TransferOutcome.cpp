/*
 * Puts one file's outcome into words and into what the account may hold. The kind gives the bare
 * reason; to_string of the whole outcome adds status, coding, addresses and wait, and
 * OutcomeSentence fits that behind a file's name. A wait that came with a marker reply is told by
 * ServerWaitNote instead, and both word it through WaitText.
 */
#include "upload/TransferOutcome.h"

#include "upload/ReplyReader.h"

#include <string>

namespace trelvo {

// The switch has no default, so a compiler can warn when a new kind has no words.
std::string_view to_string(FileOutcome kind) {
    switch (kind) {
    case FileOutcome::Accepted:
        return "accepted";
    case FileOutcome::LoginRejected:
        return "the server rejected the login";
    case FileOutcome::ProcessingError:
        return "the server could not process it";
    case FileOutcome::FileNotFound:
        return "the file was not found";
    case FileOutcome::FileIsFolder:
        return "it is a folder, not a file";
    case FileOutcome::NotRegularFile:
        return "it is not a regular file";
    case FileOutcome::NoPermission:
        return "no permission to read the file";
    case FileOutcome::LinkLoop:
        return "its symbolic links form a loop";
    case FileOutcome::PathTooLong:
        return "the path is too long for this system";
    case FileOutcome::ChangedWhileSent:
        return "the file changed while it was being sent";
    case FileOutcome::ReadError:
        return "the file could not be read";
    case FileOutcome::NoConnection:
        return "no connection to the server";
    case FileOutcome::TimedOut:
        return "the server took too long";
    case FileOutcome::CutShort:
        return "the connection broke off";
    case FileOutcome::HttpError:
        return "the server answered with an error";
    case FileOutcome::Redirect:
        return "the server sent it elsewhere instead of taking it";
    case FileOutcome::CancelledWhileSending:
        return "cancelled while it was being sent";
    case FileOutcome::StoppedAfterLoginRejected:
        return "stopped, since the server rejected the login";
    case FileOutcome::MayHaveBeenStored:
        return "sent whole, but no answer came, so it may have been stored";
    case FileOutcome::BadReply:
        return "the server's reply was not valid HTTP";
    case FileOutcome::ReplyHeadTooLong: {
        // Said from the bound the reply is read to, so the two cannot differ.
        static_assert(MaxReplyHeadBytes % 1024 == 0);
        // Static because a view is returned: a plain local string would be gone before the caller
        // read it. It is built once, on the first call, which C++ makes safe between threads.
        static const std::string text = "the server's reply head was longer than " +
                                        std::to_string(MaxReplyHeadBytes / 1024) + " KiB";
        return text;
    }
    case FileOutcome::UnreadableCoding:
        return "the server's reply used a coding this program cannot read";
    case FileOutcome::AnsweredEarly:
        return "the server answered before the file was sent whole";
    case FileOutcome::ProxyLoginRequired:
        return "the proxy asks for a login";
    case FileOutcome::ProxyUnreachable:
        return "the proxy cannot be reached";
    }
    return "unknown outcome";
}

// The one error status a large picture meets in ordinary use.
constexpr int PayloadTooLarge = 413;

namespace {

// The reasons too long for a status box's brief line, said shorter.
std::string_view BriefReason(FileOutcome kind) {
    switch (kind) {
    case FileOutcome::Redirect:
        return "the server sent it elsewhere";
    case FileOutcome::AnsweredEarly:
        return "the server answered too early";
    case FileOutcome::ReplyHeadTooLong:
        return "the server's reply head was too long";
    case FileOutcome::UnreadableCoding:
        return "the server's reply was in an unreadable coding";
    default:
        // A kind without a shorter form keeps its full words, so a new long reason needs its own
        // case above.
        return to_string(kind);
    }
}

} // namespace

std::string to_string(const TransferOutcome& outcome, LineDetail detail) {
    const bool tooLarge =
        outcome.kind == FileOutcome::HttpError && outcome.httpStatus == PayloadTooLarge;
    // Status 413 replaces the general error reason in both details, so even a brief line says that
    // the size was the trouble.
    std::string text(tooLarge                      ? "the server refused the file as too large"
                     : detail == LineDetail::Brief ? BriefReason(outcome.kind)
                                                   : to_string(outcome.kind));
    // A brief line keeps the reason: the status, the addresses and the wait
    // are for the whole one.
    if (detail == LineDetail::Brief) {
        return text;
    }
    // Status 0 means no status line arrived, so there is no number to show.
    if ((outcome.kind == FileOutcome::HttpError || outcome.kind == FileOutcome::Redirect) &&
        outcome.httpStatus != 0) {
        text += " (HTTP " + std::to_string(outcome.httpStatus) + ")";
    }
    if (outcome.kind == FileOutcome::UnreadableCoding && !outcome.coding.empty()) {
        text += " (" + outcome.coding + ")";
    }
    if (!outcome.tried.empty()) {
        text += " (tried " + outcome.tried + ")";
    }
    // A 503 with a wait of 120 s ends as "(HTTP 503); the server asks to be tried again in 2 min".
    // A file refused as too large gets no such hint, since waiting does not make it smaller.
    if (outcome.retryAfter && outcome.kind == FileOutcome::HttpError && !tooLarge) {
        // Only a wait too long to be waited out ends here; the user learns
        // when the server will take the file again.
        text += "; the server asks to be tried again in " + WaitText(*outcome.retryAfter);
    }
    return text;
}

StoredState StoredBy(const TransferOutcome& outcome) {
    if (outcome.accepted()) {
        return StoredState::Accepted;
    }
    // Every other kind counts as NotStored, which StoredAfter lets an earlier try's state outlast.
    return mayHaveBeenStored(outcome) ? StoredState::MayHaveBeenStored : StoredState::NotStored;
}

std::string OutcomeSentence(const TransferOutcome& outcome, LineDetail detail) {
    // Tested first, so that an uncertain file never reaches "was not uploaded". An accepted
    // outcome is not singled out here, so callers must deal with it before asking.
    if (mayHaveBeenStored(outcome)) {
        return detail == LineDetail::Brief ? "may have been stored: no answer came"
                                           : "was " + std::string(to_string(outcome.kind));
    }
    return "was not uploaded: " + to_string(outcome, detail);
}

// The one status whose wait a marker reply explains: the service's back-off
// after failed logins.
constexpr int TooManyRequests = 429;

std::string ServerWaitNote(const TransferOutcome& outcome) {
    // Only marker replies count here; for an HttpError, to_string already tells the wait, and a
    // line using both would repeat it.
    const bool marker =
        outcome.kind == FileOutcome::LoginRejected || outcome.kind == FileOutcome::ProcessingError;
    if (!marker || !outcome.retryAfter) {
        return {};
    }
    std::string text = "the server asks to wait " + WaitText(*outcome.retryAfter);
    if (outcome.httpStatus == TooManyRequests) {
        text += " (too many failed logins)";
    }
    return text;
}

std::string WaitText(std::chrono::milliseconds wait) {
    constexpr std::chrono::seconds::rep Minute = 60;
    constexpr std::chrono::seconds::rep Hour = 60 * Minute;
    // Rounds to the nearest second, halves up: 1499 ms gives 1 and 1500 ms gives 2. A wait of 400
    // ms would give 0 and is lifted to 1 below.
    auto count = (wait.count() + 500) / 1000;
    if (count == 0 && wait.count() > 0) {
        count = 1;
    }
    // Seconds are kept up to 119, as a switch at 60 would turn 61 s into "2 min".
    if (count < 2 * Minute) {
        return std::to_string(count) + " s";
    }
    if (count < 2 * Hour) {
        // Minutes and hours round up, so the text never promises less than the rounded seconds:
        // 121 s gives 180 / 60, "3 min", and 7201 s gives 10800 / 3600, "3 h".
        return std::to_string((count + 59) / 60) + " min";
    }
    return std::to_string((count + 3599) / 3600) + " h";
}

} // namespace trelvo

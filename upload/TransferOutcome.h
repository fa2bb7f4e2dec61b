#pragma once
// What happened to one file, and why. Every front end reports from this one
// value, so the dialog, trelvo-upload and the tests tell the same true story.

#include <string>
#include <string_view>

namespace trelvo {

enum class FileOutcome {
    Accepted,              // a 2xx reply without a marker
    LoginRejected,         // the reply held TGERROR
    ProcessingError,       // the reply held TGERROR and PROCESS
    FileNotFound,          // no file by that name: gone, or misspelt
    FileIsFolder,          // a folder was named, not a picture
    NotRegularFile,        // a pipe, device or socket: no stored picture
    NoPermission,          // the user may not read the file
    LinkLoop,              // the file's symbolic links lead back to themselves
    ChangedWhileSent,      // written to while it was sent: what went out is no one picture
    ReadError,             // the system could not read the file
    NoConnection,          // the host could not be looked up or reached
    TimedOut,              // connecting, sending or the reply took too long
    CutShort,              // the connection broke, or the reply ended before its framing said
    HttpError,             // a reply without a marker whose status is an error
    Redirect,              // a 3xx or 101 reply without a marker: a portal or a moved service
    CancelledWhileSending, // the abort request came before the file had been sent whole
    AnswerNotAwaited,      // the file was sent whole; waiting for its answer was given up
    BadReply,              // a reply without a marker that is not HTTP or breaks its own framing
    AnsweredEarly,         // a success before the file was sent whole: the file is not complete
    ProxyLoginRequired,    // the HTTP proxy answered 407
    ProxyUnreachable,      // the HTTP proxy could not be looked up or reached
};

struct TransferOutcome {
    FileOutcome kind = FileOutcome::NoConnection;
    int httpStatus = 0; // the reply's status, once its status line arrived
    // What a connection was tried with, when none could be made: the server's
    // name and the addresses tried, or the proxy.
    std::string tried{};

    bool accepted() const { return kind == FileOutcome::Accepted; }
    // The same story, whatever ports and addresses it happened on.
    friend bool operator==(const TransferOutcome& a, const TransferOutcome& b) {
        return a.kind == b.kind && a.httpStatus == b.httpStatus;
    }
};

std::string_view to_string(FileOutcome kind);

// One sentence for people, with the HTTP status where it tells something.
std::string to_string(const TransferOutcome& outcome);

} // namespace trelvo

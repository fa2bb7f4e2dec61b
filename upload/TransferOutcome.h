#pragma once
// What happened to one file, and why. Every front end reports from this one
// value, so the dialog, trelvo-upload and the tests tell the same true story.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo {

enum class FileOutcome {
    Accepted,                  // a 2xx reply without a marker
    LoginRejected,             // the reply held TGERROR
    ProcessingError,           // the reply held TGERROR and PROCESS
    FileNotFound,              // no file by that name: gone, or misspelt
    FileIsFolder,              // a folder was named, not a picture
    NotRegularFile,            // a pipe, device or socket: no stored picture
    NoPermission,              // the user may not read the file
    LinkLoop,                  // the file's symbolic links lead back to themselves
    PathTooLong,               // the path is longer than the system allows: no file can be there
    ChangedWhileSent,          // written to while it was sent: what went out is no one picture
    ReadError,                 // the system could not read the file
    NoConnection,              // the host could not be looked up or reached
    TimedOut,                  // connecting, sending or the reply took too long
    CutShort,                  // the connection broke, or the reply ended before its framing said
    HttpError,                 // a reply without a marker whose status is an error
    Redirect,                  // a 3xx or 101 reply without a marker: a portal or a moved service
    CancelledWhileSending,     // the abort request came before the file had been sent whole
    StoppedAfterLoginRejected, // sent at once with a file whose login the server rejected,
                               // it was stopped before it went out whole
    MayHaveBeenStored,         // sent whole, and the answer was missing, cut off or too late
    BadReply,           // a reply without a marker that is not HTTP or breaks its own framing
    ReplyHeadTooLong,   // a reply without a marker whose head is past any real reply's size
    UnreadableCoding,   // a reply without a marker whose page is in a coding we cannot undo
    AnsweredEarly,      // a success before the file was sent whole: the file is not complete
    ProxyLoginRequired, // the HTTP proxy answered 407
    ProxyUnreachable,   // the HTTP proxy could not be looked up or reached
};

// How much of the request had gone out when the file's exchange ended: what
// decides whether the server can have stored the picture.
enum class RequestSent {
    Nothing, // no connection was made
    Part,    // connected, but the request's last byte never went out
    Whole,   // every byte of the request went out
};

struct TransferOutcome {
    FileOutcome kind = FileOutcome::NoConnection;
    int httpStatus = 0; // the reply's status, once its status line arrived
    // What a connection was tried with, when none could be made: the server's
    // name and the addresses tried, or the proxy.
    std::string tried{};
    RequestSent sent = RequestSent::Nothing;
    // NoConnection: the name server said the name does not exist, which no
    // second try changes (a look-up that failed for now is not this).
    bool nameNotFound = false;
    // ProxyUnreachable, TimedOut: the connect used its whole budget; the
    // user has waited long enough. (A server that does not answer the
    // connect is TimedOut, not NoConnection.)
    bool connectTimedOut = false;
    // How long the reply's Retry-After asked the client to wait.
    std::optional<std::chrono::seconds> retryAfter{};
    // UnreadableCoding: the coding's name as the server gave it, printable.
    std::string coding{};

    bool accepted() const { return kind == FileOutcome::Accepted; }
    // The same story, whatever ports and addresses it happened on.
    friend bool operator==(const TransferOutcome& a, const TransferOutcome& b) {
        return a.kind == b.kind && a.httpStatus == b.httpStatus;
    }
};

std::string_view to_string(FileOutcome kind);

// How much a line tells: a brief one keeps the reason's words, without the
// HTTP status, the addresses tried or the server's wait, for a status box
// too small for the whole.
enum class LineDetail { Whole, Brief };

// One sentence for people, with the HTTP status where it tells something.
std::string to_string(const TransferOutcome& outcome, LineDetail detail = LineDetail::Whole);

// Whether the file could not be opened at all: nothing of it went out, and
// only the user can mend it. Each named fault of opening a file (but the
// system's own errors, ReadError) is one of these.
constexpr bool CannotBeOpened(FileOutcome kind) {
    switch (kind) {
    case FileOutcome::FileNotFound:
    case FileOutcome::FileIsFolder:
    case FileOutcome::NotRegularFile:
    case FileOutcome::NoPermission:
    case FileOutcome::LinkLoop:
    case FileOutcome::PathTooLong:
        return true;
    default:
        return false;
    }
}

// Whether the picture may be in the account although no acceptance was heard:
// no line about such a file may say it was not uploaded.
inline bool mayHaveBeenStored(const TransferOutcome& outcome) {
    return outcome.kind == FileOutcome::MayHaveBeenStored;
}

// What the account may hold of a picture, over all the tries of it so far:
// what decides whether a front end sends it again, and whether it says so.
enum class StoredState {
    NotStored,         // never sent whole, or every try failed so the server cannot hold it
    Accepted,          // the server said it took it
    MayHaveBeenStored, // a try went out whole and no answer came
};

// What one try left, from its outcome alone.
StoredState StoredBy(const TransferOutcome& outcome);

// After a further try that left `latest`: that try's word, unless it failed
// plainly, which takes no earlier copy out of the account and so leaves what
// the tries before left.
constexpr StoredState StoredAfter(StoredState before, StoredState latest) {
    return latest == StoredState::NotStored ? before : latest;
}

// What a file's line says after its name: "was not uploaded: <reason>", or,
// for a file that may have been stored, that it was sent whole and why it
// is uncertain.
std::string OutcomeSentence(const TransferOutcome& outcome, LineDetail detail = LineDetail::Whole);

// A wait the server asked for beside a marker reply (its login back-off),
// e.g. "the server asks to wait 40 s (too many failed logins)"; empty when
// it asked none.
std::string ServerWaitNote(const TransferOutcome& outcome);

// "40 s", "3 min", "2 h": a wait as people say it, to the nearest second, and
// never "0 s" for a wait that is not none.
std::string WaitText(std::chrono::milliseconds wait);

} // namespace trelvo

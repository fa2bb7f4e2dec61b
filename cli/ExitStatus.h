#pragma once
// trelvo-upload's exit status: one value for each way a run can end, so that
// scripts can tell a wrong password from a network failure.

#include "upload/TransferOutcome.h"
#include "upload/UploadWorker.h"

#include <optional>

namespace trelvo::cli {

enum class ExitStatus {
    Accepted = 0,         // every file accepted
    Failed = 1,           // a file failed while sent: network, HTTP error, changed, cancelled
    Usage = 2,            // nothing sent: wrong arguments or server value, a named file that
                          // cannot be sent, no user name or password, or one too long
    LoginRejected = 3,    // "Invalid username or password"
    ProcessingError = 4,  // "There was an error processing your request"
    Aborted = 5,          // cancelled, and the run stopped after an accepted file
    MayHaveBeenStored = 6, // cancelled while the reply was awaited: the file may have been stored
};

// A failed run ends at its last file, so that file's outcome tells why.
constexpr ExitStatus ExitStatusFor(RunEnd end, const std::optional<TransferOutcome>& last) {
    switch (end) {
    case RunEnd::Completed:
        return ExitStatus::Accepted;
    case RunEnd::Aborted:
        return ExitStatus::Aborted;
    case RunEnd::Failed:
        break;
    }
    switch (last ? last->kind : FileOutcome::NoConnection) {
    case FileOutcome::LoginRejected:
        return ExitStatus::LoginRejected;
    case FileOutcome::ProcessingError:
        return ExitStatus::ProcessingError;
    case FileOutcome::MayHaveBeenStored:
        return ExitStatus::MayHaveBeenStored;
    default:
        return ExitStatus::Failed;
    }
}

} // namespace trelvo::cli

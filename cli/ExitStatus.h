#pragma once
// trelvo-upload's exit status: one value for each way a run can end, so that
// scripts can tell a wrong password from a network failure.

#include "upload/TransferOutcome.h"
#include "upload/UploadWorker.h"

#include <span>

namespace trelvo::cli {

enum class ExitStatus {
    Accepted = 0,          // every file accepted (or skipped as uploaded before)
    Failed = 1,            // a file failed while sent: network, HTTP error, changed, cancelled
    Usage = 2,             // nothing sent: wrong arguments or server value, a named file that
                           // cannot be sent, a journal that cannot be opened, no user name or
                           // password, or one too long
    LoginRejected = 3,     // "Invalid username or password"
    ProcessingError = 4,   // "There was an error processing your request"
    Aborted = 5,           // cancelled, and the run stopped after an accepted file
    MayHaveBeenStored = 6, // sent whole, but no answer came: the file may have been stored
};

// How bad an end is, for a run that met more than one (--keep-going): a
// rejected login stops everything and needs the user, a processing error
// needs a look at the file, a failure needs a rerun, a file that may have
// been stored needs a look at the account, and a cancel was asked for.
constexpr int Severity(ExitStatus status) {
    switch (status) {
    case ExitStatus::Accepted:
        return 0;
    case ExitStatus::Aborted:
        return 1;
    case ExitStatus::MayHaveBeenStored:
        return 2;
    case ExitStatus::Failed:
        return 3;
    case ExitStatus::ProcessingError:
        return 4;
    case ExitStatus::LoginRejected:
        return 5;
    case ExitStatus::Usage:
        return 6;
    }
    return 0;
}

constexpr ExitStatus Worse(ExitStatus a, ExitStatus b) {
    return Severity(b) > Severity(a) ? b : a;
}

constexpr ExitStatus ExitStatusFor(const TransferOutcome& outcome) {
    switch (outcome.kind) {
    case FileOutcome::Accepted:
        return ExitStatus::Accepted;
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

// The worst of the run's files, and of a cancel that ended it.
constexpr ExitStatus ExitStatusFor(RunEnd end, std::span<const TransferOutcome> outcomes) {
    ExitStatus status = ExitStatus::Accepted;
    for (const auto& outcome : outcomes) {
        status = Worse(status, ExitStatusFor(outcome));
    }
    if (end == RunEnd::Aborted) {
        status = Worse(status, ExitStatus::Aborted);
    }
    if (end == RunEnd::Failed && status == ExitStatus::Accepted) {
        status = ExitStatus::Failed;
    }
    return status;
}

} // namespace trelvo::cli

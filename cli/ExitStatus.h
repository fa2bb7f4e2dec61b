#pragma once
// trelvo-upload's exit status: one value for each way a run can end, so that
// scripts can tell a wrong password from a network failure.

namespace trelvo::cli {

enum class ExitStatus {
    Accepted = 0,        // every file accepted
    Failed = 1,          // a file failed: unreadable, network, HTTP error, cancelled mid-file
    Usage = 2,           // wrong arguments, or no user name or password to be had
    LoginRejected = 3,   // "Invalid username or password"
    ProcessingError = 4, // "There was an error processing your request"
    Aborted = 5,         // cancelled, and the run stopped after an accepted file
};

} // namespace trelvo::cli

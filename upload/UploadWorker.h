#pragma once
// The run over the list: every file in turn, or several at once, and the
// three ends of a run. What happens is told to a RunObserver; what the user
// sees of it is the front end's choice.

#include "upload/RetryPolicy.h"
#include "upload/RunObserver.h"
#include "upload/UploadFile.h"
#include "upload/UploadHost.h"

#include <atomic>
#include <filesystem>
#include <span>
#include <string_view>

namespace trelvo {

// The snapshot a run works from, taken when Upload was pressed. The endpoint
// was judged once, when the program started.
struct UploadJob {
    std::span<const std::filesystem::path> files;
    std::string_view userName;
    std::string_view password;
    UploadEndpoint endpoint;
};

// The most files a run sends at once: enough to keep a home uplink busy
// between one file's answer and the next file's first bytes.
inline constexpr int MaxParallel = 8;

// How a run goes over its list. The defaults are one try a file, one file at
// a time and a stop at the first failure, the wire behaviour of old; front
// ends choose more.
struct RunOptions {
    RunOptions() = default;
    // A run of old, as its options were given before retries.
    RunOptions(const TransferOptions& t) // NOLINT(google-explicit-constructor)
        : transfer(t) {}
    RunOptions(const TransferTimeouts& t) // NOLINT(google-explicit-constructor)
        : transfer(t) {}

    TransferOptions transfer{};
    // Tries after the first, for a file the server cannot have stored (DecideRetry).
    int retries = 0;
    // A failed file does not end the run, but for a rejected login: a known
    // bad password is not sent again. The run then ends Failed.
    bool keepGoing = false;
    // Where the waits between tries are waited; the system's clock when unset.
    RetryPacing* pacing = nullptr;
    // How many files are sent at once, each on its own connection, from 1 to
    // MaxParallel. Files start in list order, each as soon as one before it
    // is done (its tries and their waits take its place). A failure that
    // ends the run starts no further file; the files under way finish and
    // are told, except that after a rejected login those not yet sent whole
    // are stopped, so that a known bad password is not sent again.
    int parallel = 1;
};

// Completed when every file was accepted; Aborted when the abort request was
// seen after an accepted file; Failed when a file was not accepted.
RunEnd UploadAllFiles(RunObserver& observer, const UploadJob& job, const std::atomic<bool>& abort,
                      const RunOptions& options = {});

} // namespace trelvo

#include "upload/UploadWorker.h"

#include <algorithm>
#include <system_error>

namespace trelvo {
namespace {

std::uint64_t MeasuredSize(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

RunEnd Finish(RunObserver& observer, RunEnd end) {
    observer.runFinished(end);
    return end;
}

// One file, tried as often as the rules let it: each try is a fresh exchange,
// from opening the file on.
TransferOutcome TryFile(RunObserver& observer, const UploadJob& job, std::size_t index,
                        const std::atomic<bool>& abort, const RunOptions& options) {
    RetryPacing& pacing = options.pacing != nullptr ? *options.pacing : SystemRetryPacing();
    const int attempts = 1 + std::clamp(options.retries, 0, MaxRetries);
    for (int attempt = 1;; ++attempt) {
        // Not const: each return below moves it out.
        TransferOutcome outcome = TransferFile(observer, job.endpoint, job.userName, job.password,
                                               job.files[index], abort, options.transfer, index);
        if (outcome.accepted() || attempt >= attempts || abort.load()) {
            return outcome;
        }
        const RetryDecision decision = DecideRetry(outcome);
        if (!decision.retry) {
            return outcome;
        }
        const RetryNotice notice{.attempt = attempt + 1,
                                 .attempts = attempts,
                                 .delay = RetryDelay(attempt, pacing.jitter(), decision.serverWait),
                                 .reason = outcome};
        observer.retryScheduled(index, notice);
        if (!pacing.wait(notice.delay, abort)) {
            return outcome;
        }
    }
}

} // namespace

RunEnd UploadAllFiles(RunObserver& observer, const UploadJob& job, const std::atomic<bool>& abort,
                      const RunOptions& options) {
    observer.runStarted(job.files);
    bool failed = false;
    for (std::size_t index = 0; index < job.files.size(); ++index) {
        const auto& path = job.files[index];
        observer.fileStarted(index, path, MeasuredSize(path));
        const TransferOutcome outcome = TryFile(observer, job, index, abort, options);
        observer.fileFinished(index, outcome);
        if (!outcome.accepted()) {
            failed = true;
            if (!options.keepGoing || abort.load() || outcome.kind == FileOutcome::LoginRejected) {
                return Finish(observer, RunEnd::Failed);
            }
            continue;
        }
        if (abort.load()) {
            return Finish(observer, RunEnd::Aborted);
        }
    }
    return Finish(observer, failed ? RunEnd::Failed : RunEnd::Completed);
}

} // namespace trelvo

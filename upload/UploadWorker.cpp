/*
 * Sends a job's files one after another, reporting start and outcome of each to the observer, and
 * stops at the first file that is not accepted.
 */
#include "upload/UploadWorker.h"

#include <system_error>

namespace trelvo {
namespace {

std::uint64_t MeasuredSize(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Every way out of the run passes through here, so runFinished comes exactly once and last.
RunEnd Finish(RunObserver& observer, RunEnd end) {
    observer.runFinished(end);
    return end;
}

} // namespace

RunEnd UploadAllFiles(RunObserver& observer, const UploadJob& job, const std::atomic<bool>& abort,
                      const TransferOptions& options) {
    observer.runStarted(job.files);
    for (std::size_t index = 0; index < job.files.size(); ++index) {
        const auto& path = job.files[index];
        // An unreadable size is reported as 0, and the transfer is still attempted.
        observer.fileStarted(index, path, MeasuredSize(path));
        const TransferOutcome outcome = TransferFile(observer, job.endpoint, job.userName,
                                                     job.password, path, abort, options, index);
        observer.fileFinished(index, outcome);
        if (!outcome.accepted()) {
            return Finish(observer, RunEnd::Failed);
        }
        // Checked after the outcome, so a failure outranks an abort; an abort during an accepted
        // last file still ends the run as Aborted.
        if (abort.load()) {
            return Finish(observer, RunEnd::Aborted);
        }
    }
    return Finish(observer, RunEnd::Completed);
}

} // namespace trelvo

#include "upload/UploadWorker.h"

#include "upload/UploadRequest.h"

#include <string>

namespace trelvo {

RunEnd UploadAllFiles(UploadView& view, const UploadJob& job, const std::atomic<bool>& abort,
                      const TransferOptions& options) {
    const auto count = static_cast<int>(job.files.size());
    view.setProgressRange(0, ProgressUnitsPerFile * count + 1);
    view.setProgressPosition(0);

    for (const auto& path : job.files) {
        std::string status{UploadingPrefix};
        status += DisplayFileName(path);
        view.setStatus(status);

        const TransferOutcome outcome =
            TransferFile(view, job.userName, job.password, path, abort, options);
        view.fileFinished(path, outcome);
        if (!outcome.accepted()) {
            view.returnToIdle();
            return RunEnd::Failed;
        }
        if (abort.load()) {
            view.showMessage(AbortedMessage, StatusCaption);
            view.endDialog(DialogResult::Cancel);
            return RunEnd::Aborted;
        }
    }
    view.showMessage(CompleteMessage, StatusCaption);
    view.endDialog(DialogResult::Ok);
    return RunEnd::Completed;
}

} // namespace trelvo

#include "UploadWorker.h"

#include "UploadRequest.h"

#include <string>

namespace trelvo {

RunEnd UploadAllFiles(UploadView& view, const UploadJob& job, const std::atomic<bool>& abort,
                      const TransferTimeouts& timeouts) {
    const auto count = static_cast<int>(job.files.size());
    view.setProgressRange(0, ProgressUnitsPerFile * count + 1);
    view.setProgressPosition(0);

    for (const auto& path : job.files) {
        std::string status{UploadingPrefix};
        status += DisplayFileName(path);
        view.setStatus(status);

        if (!UploadFile(view, std::string(job.userName), std::string(job.password), path, abort,
                        timeouts)) {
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

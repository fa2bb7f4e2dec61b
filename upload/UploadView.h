#pragma once
// The one way the engine reaches whoever shows an upload run: the dialog, the
// command-line front end, or a test's recorder. The engine calls it from its
// worker thread; every call returns only when the view has handled it, so the
// order of the calls is the order the user sees.

#include "upload/TransferOutcome.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace trelvo {

enum class DialogResult { Ok = 1, Cancel = 2 };

class UploadView {
public:
    virtual ~UploadView() = default;

    virtual int progressPosition() = 0;
    virtual void setProgressPosition(int position) = 0;
    virtual void setProgressRange(int minimum, int maximum) = 0;

    // A modal message owned by the view; returns once the user has closed it.
    virtual void showMessage(std::string_view text, std::string_view caption) = 0;

    // The status line takes `text`, every bound control is written again from
    // the values taken when the run started, and the view repaints.
    virtual void setStatus(std::string_view text) = 0;

    // The failure end as one step: no worker registered, progress hidden,
    // Upload enabled again.
    virtual void returnToIdle() = 0;

    // The completion and abort ends; the worker touches nothing afterwards.
    virtual void endDialog(DialogResult result) = 0;

    // Finer-grained than the progress bar, for views that show bytes and rates.
    virtual void bytesSent(std::uint64_t sent, std::uint64_t size) {
        static_cast<void>(sent);
        static_cast<void>(size);
    }

    // What became of one file, before the run goes on or ends; for views that
    // report each file's outcome and reason.
    virtual void fileFinished(const std::filesystem::path& path, const TransferOutcome& outcome) {
        static_cast<void>(path);
        static_cast<void>(outcome);
    }

protected:
    UploadView() = default;
    UploadView(const UploadView&) = default;
    UploadView& operator=(const UploadView&) = default;
};

} // namespace trelvo

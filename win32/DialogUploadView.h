#pragma once
// The engine's view of the Win32 dialog. The worker calls it on its own
// thread; each call is sent to the dialog as a private message, so it runs on
// the GUI thread and the worker waits until it has been handled, in order.

#include "upload/UploadView.h"

#include <functional>

namespace trelvo::win32 {

class CTrelvoUIDlg;

class DialogUploadView final : public UploadView {
public:
    explicit DialogUploadView(CTrelvoUIDlg& dialog)
        : m_dialog(dialog) {}

    int progressPosition() override;
    void setProgressPosition(int position) override;
    void setProgressRange(int minimum, int maximum) override;
    void showMessage(std::string_view text, std::string_view caption) override;
    void setStatus(std::string_view text) override;
    void returnToIdle() override;
    void endDialog(DialogResult result) override;

private:
    // Runs `call` on the GUI thread and returns when it has run. Once the
    // dialog's window is gone nothing runs, and the call returns at once.
    void onGuiThread(const std::function<void()>& call) const;

    CTrelvoUIDlg& m_dialog;
};

} // namespace trelvo::win32

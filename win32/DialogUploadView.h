#pragma once
// What a run draws on the Win32 dialog. The worker calls it on its own
// thread; each call is sent to the dialog as a private message, so it runs on
// the GUI thread and the worker waits until it has been handled, in order.

#include "dialogmodel/DialogModel.h"
#include "dialogmodel/RunPresenter.h"

#include <functional>

namespace trelvo::win32 {

class CTrelvoUIDlg;

class DialogUploadView final : public RunDisplay {
public:
    explicit DialogUploadView(CTrelvoUIDlg& dialog)
        : m_dialog(dialog) {}

    void setProgressPosition(int position) override;
    void setProgressRange(int minimum, int maximum) override;
    void showMessage(std::string_view text, std::string_view caption) override;
    void setStatus(std::string_view text) override;
    // The failure end as one step: no worker registered, progress hidden,
    // Upload enabled again.
    void returnToIdle();
    // The completion and abort ends; the worker touches nothing afterwards.
    void endDialog(DialogResult result);

private:
    // Runs `call` on the GUI thread and returns when it has run. Once the
    // dialog's window is gone nothing runs, and the call returns at once.
    void onGuiThread(const std::function<void()>& call) const;

    CTrelvoUIDlg& m_dialog;
};

} // namespace trelvo::win32

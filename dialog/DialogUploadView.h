#pragma once
// What a run draws on the upload dialog. It lives on the worker thread and
// carries every call over to the dialog on the GUI thread, waiting until the
// dialog has handled it, so the dialog sees the calls in the run's order.

#include "dialogmodel/DialogModel.h"
#include "dialogmodel/RunPresenter.h"

namespace trelvo {

class CTrelvoUIDlg;
class GuiCallQueue;

class DialogUploadView final : public RunDisplay {
public:
    DialogUploadView(CTrelvoUIDlg& dialog, GuiCallQueue& calls);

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
    CTrelvoUIDlg* m_dialog;
    GuiCallQueue* m_calls;
};

} // namespace trelvo

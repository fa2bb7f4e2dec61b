#pragma once
// The engine's view of the upload dialog. It lives on the worker thread and
// carries every call over to the dialog on the GUI thread, waiting until the
// dialog has handled it, so the dialog sees the calls in the engine's order.

#include "upload/UploadView.h"

namespace trelvo {

class CTrelvoUIDlg;
class GuiCallQueue;

class DialogUploadView final : public UploadView {
public:
    DialogUploadView(CTrelvoUIDlg& dialog, GuiCallQueue& calls);

    int progressPosition() override;
    void setProgressPosition(int position) override;
    void setProgressRange(int minimum, int maximum) override;
    void showMessage(std::string_view text, std::string_view caption) override;
    void setStatus(std::string_view text) override;
    void returnToIdle() override;
    void endDialog(DialogResult result) override;

private:
    CTrelvoUIDlg* m_dialog;
    GuiCallQueue* m_calls;
};

} // namespace trelvo

#include "dialog/DialogUploadView.h"

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/GuiCallQueue.h"

#include <string>

namespace trelvo {

// Each call owns copies of what it uses: should the dialog close while a call
// runs, the worker is released and its stack may be gone before the call ends.

DialogUploadView::DialogUploadView(CTrelvoUIDlg& dialog, GuiCallQueue& calls)
    : m_dialog(&dialog)
    , m_calls(&calls) {}

void DialogUploadView::setProgressPosition(int position) {
    m_calls->run([dialog = m_dialog, position] { dialog->SetProgressPosition(position); });
}

void DialogUploadView::setProgressRange(int minimum, int maximum) {
    m_calls->run(
        [dialog = m_dialog, minimum, maximum] { dialog->SetProgressRange(minimum, maximum); });
}

void DialogUploadView::showMessage(std::string_view text, std::string_view caption) {
    m_calls->run([dialog = m_dialog, text = std::string(text), caption = std::string(caption)] {
        dialog->ShowStatusMessage(text, caption);
    });
}

void DialogUploadView::setStatus(std::string_view text) {
    m_calls->run([dialog = m_dialog, text = std::string(text)] { dialog->SetStatus(text); });
}

void DialogUploadView::returnToIdle() {
    m_calls->run([dialog = m_dialog] { dialog->ReturnToIdle(); });
}

void DialogUploadView::endDialog(DialogResult result) {
    m_calls->run([dialog = m_dialog, result] { dialog->EndDialog(result); });
}

} // namespace trelvo

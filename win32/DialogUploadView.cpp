#include "win32/DialogUploadView.h"

#include "win32/CTrelvoUIDlg.h"
#include "win32/WideText.h"
#include "win32/resource.h"

#include <commctrl.h>

namespace trelvo::win32 {

void DialogUploadView::onGuiThread(const std::function<void()>& call) const {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a window message carries a
    // pointer
    ::SendMessageW(m_dialog.m_hWnd, WM_TRELVO_CALL, 0, reinterpret_cast<LPARAM>(&call));
}

void DialogUploadView::setProgressPosition(int position) {
    onGuiThread(
        [&] { ::SendMessageW(m_dialog.m_progress, PBM_SETPOS, static_cast<WPARAM>(position), 0); });
}

void DialogUploadView::setProgressRange(int minimum, int maximum) {
    // The 32-bit form: a list of more than 6553 files must not wrap the range.
    onGuiThread([&] {
        ::SendMessageW(m_dialog.m_progress, PBM_SETRANGE32, static_cast<WPARAM>(minimum), maximum);
    });
}

void DialogUploadView::showMessage(std::string_view text, std::string_view caption) {
    onGuiThread([&] {
        ::MessageBoxW(m_dialog.m_hWnd, FromUtf8(text).c_str(), FromUtf8(caption).c_str(), MB_OK);
    });
}

void DialogUploadView::setStatus(std::string_view text) {
    onGuiThread([&] {
        m_dialog.m_strStatus = FromUtf8(text);
        m_dialog.UpdateData(false);
        // The status line has no background of its own: the picture beneath
        // it must be drawn again before the new text.
        ::InvalidateRect(m_dialog.m_hWnd, nullptr, TRUE);
    });
}

void DialogUploadView::returnToIdle() {
    onGuiThread([&] { m_dialog.ReturnToIdle(); });
}

void DialogUploadView::endDialog(DialogResult result) {
    onGuiThread([&] { m_dialog.EndRun(static_cast<INT_PTR>(result)); });
}

} // namespace trelvo::win32

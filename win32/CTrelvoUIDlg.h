#pragma once
// The upload dialog on the Win32 dialog manager: the painted appearance and
// the window's messages. What the commands do, and the worker, are
// DialogController's.

#include "dialogmodel/DialogController.h"
#include "login/LoginStore.h"
#include "win32/StatusLine.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

namespace trelvo::win32 {

// The worker's calls into the dialog arrive as this message, sent (and so
// waited for) with a pointer to the call in lParam.
inline constexpr UINT WM_TRELVO_CALL = WM_APP + 1;

// The paths named after the program's own, A to Z lower-cased, each whole.
std::vector<std::filesystem::path> FilePathsFromCommandLine(const wchar_t* commandLine);

// The file system is case-insensitive: the lower-cased path opens the same
// file, and is what the upload names. A to Z only.
std::filesystem::path LowerCasedPath(const std::filesystem::path& path);

template <auto Release> struct HandleDeleter {
    template <typename T> void operator()(T handle) const { Release(handle); }
};

// A GDI or user handle, given back with `Release` when its owner goes.
template <typename Handle, auto Release>
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<Handle>, HandleDeleter<Release>>;

class CTrelvoUIDlg : private DialogSurface {
public:
    // `endpoint` is where uploads go, judged at start-up; the caption and the
    // account link show it. The process's own command line and saved login
    // unless a test gives others.
    explicit CTrelvoUIDlg(UploadEndpoint endpoint, LoginStore loginStore = LoginStore(),
                          std::wstring commandLine = {});
    ~CTrelvoUIDlg() override;
    CTrelvoUIDlg(const CTrelvoUIDlg&) = delete;
    CTrelvoUIDlg& operator=(const CTrelvoUIDlg&) = delete;

    // Runs the dialog modally; IDOK, IDCANCEL, or -1 when it cannot be created.
    INT_PTR DoModal();

    // What Upload on an empty list asks for the files; the shell's file
    // dialog unless a test sets another. An empty result is a cancel.
    using FileChooser = std::function<std::vector<std::filesystem::path>(HWND owner)>;
    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
    // How long a run lets the network keep it waiting; for tests.
    void setTransferTimeouts(const TransferTimeouts& timeouts) {
        m_controller.setTransferOptions(timeouts);
    }
    // How a run tries and waits between tries; for tests, with a clock of their own.
    void setRunOptions(const RunOptions& options) { m_controller.setRunOptions(options); }
    const RunOptions& runOptions() const { return m_controller.runOptions(); }
    // Files added while idle; false when a run goes on.
    bool addFiles(std::span<const std::filesystem::path> files) {
        return m_controller.addFiles(files);
    }
    // What the status line shows of its text now, on the dialog's thread.
    const StatusFit& statusShown() const { return m_statusFit; }
    // DialogSurface: the status line shows `status` whole in its window text
    // (what assistive tools read) and fitted on the line. The controller
    // passes its own status; a test may pass any text a run is slow to
    // reach, which stays until the controller shows its own again.
    void showStatus(const StatusText& status) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();

    void OnUploadClicked() { m_controller.OnUploadClicked(); }
    void OnCancelClicked() { m_controller.OnCancelClicked(); }
    void OnAccountLinkClicked(const NMHDR* header, LRESULT* result);

    // The monitor's scale: fonts, layout, icons and picture drawn anew for it.
    void OnDpiChanged(UINT dpi, const RECT& suggested);
    SIZE WindowSizeForDpi(UINT dpi) const;
    void RecordLayout();
    void UseBoldFont(UINT dpi);
    void UseIcons(UINT dpi);
    void UsePicture(UINT dpi);

    BOOL OnEraseBkgnd(HDC dc);
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);
    void OnPaint();
    HICON OnQueryDragIcon() const;
    void OnDropFiles(HDROP drop);
    void OnDestroy();
    void CreateToolTips();
    void SetToolTip(HWND control, const std::wstring& text);
    // `status` fitted anew to the line's box and font, with the tooltip that
    // goes with it.
    void FitStatusLine(const StatusText& status);
    RECT StatusTextBox(HWND status) const;
    void DrawStatusLine(const DRAWITEMSTRUCT& item) const;
    void CreateFileList();
    // The controller's list as the control's whole text, kept at the line
    // the user scrolled to.
    void ShowFileList();
    void ShowFileListScrollBarIfNeeded();

    // DialogSurface: what the controller draws, on the dialog's thread but for
    // the calls it carries over from the worker.
    DialogFields readFields() override;
    void writeFields(const DialogFields& fields) override;
    void editFileList(const FileListEdit& edit, const std::function<void()>& apply) override;
    void applyControls(const ControlStates& controls) override;
    void focusUpload() override;
    void focusUserName() override;
    void setSaveLoginNote(std::string_view note) override;
    void setProgressRange(int minimum, int maximum) override;
    void setProgressPosition(int position) override;
    void showMessage(std::string_view text, std::string_view caption) override;
    bool askYesNo(std::string_view text, std::string_view caption) override;
    std::vector<std::filesystem::path> askForFiles() override;
    void openUrl(std::string_view url) override;
    void endDialog(DialogResult result) override;
    bool runOnUiThread(const std::function<void()>& call) override;
    void releasePendingCalls() override;
    void waitServingEvents(const std::atomic<bool>& finished) override;

    HWND m_hWnd = nullptr;
    // The window as the worker's calls reach it; null once it is gone.
    std::atomic<HWND> m_window{nullptr};
    std::atomic<bool> m_released{false};

    // The picture at the dialog's scale, and its first row shown.
    OwnedHandle<HBITMAP, ::DeleteObject> m_bmpBackground;
    int m_pictureTop = 30;
    HICON m_hIcon = nullptr;
    // The title bar's and task bar's icons at the dialog's scale.
    OwnedHandle<HICON, ::DestroyIcon> m_smallIcon;
    OwnedHandle<HICON, ::DestroyIcon> m_bigIcon;
    // The scale the template was laid out at, with each child's place and
    // the dialog's font then: a new scale starts from these, so repeated
    // moves between monitors do not drift.
    UINT m_layoutDpi = USER_DEFAULT_SCREEN_DPI;
    struct ChildPlace {
        HWND window;
        RECT place;
    };
    std::vector<ChildPlace> m_layout;
    SIZE m_layoutClient{};
    LOGFONTW m_layoutFont{};
    OwnedHandle<HFONT, ::DeleteObject> m_boldFont;
    // The picture as a brush, which the file list fills its background with:
    // a list that scrolls must draw the picture beneath its lines itself.
    OwnedHandle<HBRUSH, ::DeleteObject> m_listBrush;
    HWND m_fileList = nullptr;

    // The lines the status line draws; its text is the controller's.
    StatusFit m_statusFit;
    std::wstring m_saveLoginNote;
    // The status line's and the save-login box's tips; gone before the dialog.
    OwnedHandle<HWND, ::DestroyWindow> m_toolTip;
    HWND m_progress = nullptr;
    FileChooser m_chooser;

    // Last: it stops and waits for its worker before the rest goes.
    DialogController m_controller;
};

} // namespace trelvo::win32

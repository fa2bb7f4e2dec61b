#pragma once
// The upload dialog on the Win32 dialog manager: the state of a run, the file
// list from the command line, the saved login, the commands, the painted
// appearance, and the worker that runs the engine's UploadAllFiles.

#include "dialogmodel/DialogModel.h"
#include "login/LoginStore.h"
#include "upload/UploadHost.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

namespace trelvo::win32 {

// The worker's calls into the dialog arrive as this message, sent (and so
// waited for) with a pointer to the call in lParam.
inline constexpr UINT WM_TRELVO_CALL = WM_APP + 1;

// The paths named after the program's own, A to Z lower-cased, each whole.
std::vector<std::filesystem::path> FilePathsFromCommandLine(const wchar_t* commandLine);

// "Files to be uploaded:\n" and each path's file name on its own line.
std::wstring FileListText(const std::vector<std::filesystem::path>& paths);

template <auto Release> struct HandleDeleter {
    template <typename T> void operator()(T handle) const { Release(handle); }
};

class CTrelvoUIDlg {
public:
    // `endpoint` is where uploads go, judged at start-up; the caption and the
    // account link show it. The process's own command line and saved login
    // unless a test gives others.
    explicit CTrelvoUIDlg(UploadEndpoint endpoint, LoginStore loginStore = LoginStore(),
                          std::wstring commandLine = {});
    ~CTrelvoUIDlg();
    CTrelvoUIDlg(const CTrelvoUIDlg&) = delete;
    CTrelvoUIDlg& operator=(const CTrelvoUIDlg&) = delete;

    // Runs the dialog modally; IDOK, IDCANCEL, or -1 when it cannot be created.
    INT_PTR DoModal();

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    void UpdateData(bool saveAndValidate);
    void LoadSavedLogin();
    void SaveLogin();

    void OnUploadClicked();
    void OnCancelClicked();
    void OnAccountLinkClicked(const NMHDR* header, LRESULT* result);

    BOOL OnEraseBkgnd(HDC dc);
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);
    void OnPaint();
    HICON OnQueryDragIcon() const;

    static DWORD WINAPI UploadThreadProc(LPVOID parameter);
    void WaitForWorker();

    // The worker's view of the dialog, and the failure end as one step.
    friend class DialogUploadView;
    void ReturnToIdle();
    void EndRun(INT_PTR result);
    void ApplyControls();

    HWND m_hWnd = nullptr;
    LoginStore m_loginStore;
    // The run's state and the login it works from; the GUI thread's alone.
    DialogModel m_model;
    std::wstring m_commandLine;
    const UploadEndpoint m_endpoint;

    std::unique_ptr<std::remove_pointer_t<HBITMAP>, HandleDeleter<::DeleteObject>> m_bmpBackground;
    HICON m_hIcon = nullptr;
    std::unique_ptr<std::remove_pointer_t<HFONT>, HandleDeleter<::DeleteObject>> m_boldFont;

    std::vector<std::filesystem::path> m_filePaths;
    int m_nFileCount = 0;
    std::atomic<bool> m_bAbort{false};
    // The mark that a worker runs: set by Upload, cleared by the failure end.
    HANDLE m_hUploadThread = nullptr;
    // The worker's thread, owned until it has been waited for.
    std::unique_ptr<void, HandleDeleter<::CloseHandle>> m_worker;

    std::wstring m_strFileList;
    std::wstring m_strUserName;
    std::wstring m_strPassword;
    BOOL m_bSaveLogin = FALSE;
    std::wstring m_strStatus;
    HWND m_progress = nullptr;

    // What a run works from, taken when Upload was pressed.
    std::string m_runUserName;
    std::string m_runPassword;
};

} // namespace trelvo::win32

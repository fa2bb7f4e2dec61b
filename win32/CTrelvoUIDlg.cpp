#include "win32/CTrelvoUIDlg.h"

#include "dialogmodel/RunPresenter.h"
#include "upload/UploadHost.h"
#include "upload/UploadRequest.h"
#include "upload/UploadWorker.h"
#include "win32/DialogUploadView.h"
#include "win32/WideText.h"
#include "win32/resource.h"

#include <commctrl.h>
#include <functional>
#include <shellapi.h>

namespace trelvo::win32 {
namespace {

constexpr int FirstPictureRow = 30;
constexpr COLORREF StaticTextColour = RGB(255, 255, 255);

HINSTANCE ResourceModule() {
    return ::GetModuleHandleW(nullptr);
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return text;
}

// Every descendant, children in the order the window system lists them and
// each child's own descendants right after it.
BOOL CALLBACK SetFontOnDescendant(HWND window, LPARAM font) {
    ::SendMessageW(window, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    ::EnumChildWindows(window, SetFontOnDescendant, font);
    return TRUE;
}

// Opens centred on the work area of its screen: the template places it at the
// origin and leaves the placement to the dialog.
void CentreOnWorkArea(HWND window) {
    RECT frame{};
    ::GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor) == 0) {
        return;
    }
    const RECT& area = monitor.rcWork;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace

std::vector<std::filesystem::path> FilePathsFromCommandLine(const wchar_t* commandLine) {
    std::vector<std::filesystem::path> paths;
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(commandLine, &count);
    if (arguments == nullptr) {
        return paths;
    }
    for (int i = 1; i < count; ++i) {
        // The file system is case-insensitive: the lower-cased path opens the
        // same file, and is what the upload names. A to Z only.
        std::wstring path(arguments[i]);
        for (auto& c : path) {
            if (c >= L'A' && c <= L'Z') {
                c = static_cast<wchar_t>(c - L'A' + L'a');
            }
        }
        paths.emplace_back(std::move(path));
    }
    ::LocalFree(static_cast<HLOCAL>(arguments));
    return paths;
}

std::wstring FileListText(const std::vector<std::filesystem::path>& paths) {
    return FromUtf8(trelvo::FileListText(paths));
}

CTrelvoUIDlg::CTrelvoUIDlg(UploadEndpoint endpoint, LoginStore loginStore, std::wstring commandLine)
    : m_loginStore(std::move(loginStore))
    , m_commandLine(std::move(commandLine))
    , m_endpoint(std::move(endpoint)) {
    m_hIcon = ::LoadIconW(ResourceModule(), MAKEINTRESOURCEW(IDI_APP_ICON));
    m_bmpBackground.reset(::LoadBitmapW(ResourceModule(), MAKEINTRESOURCEW(IDB_BACKGROUND)));
}

CTrelvoUIDlg::~CTrelvoUIDlg() {
    WaitForWorker();
}

INT_PTR CTrelvoUIDlg::DoModal() {
    return ::DialogBoxParamW(
        ResourceModule(), MAKEINTRESOURCEW(IDD_UPLOAD_DIALOG), nullptr, DialogProc,
        reinterpret_cast<LPARAM>(this)); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

INT_PTR CALLBACK CTrelvoUIDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<CTrelvoUIDlg*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
        dialog->m_hWnd = window;
    }
    auto* dialog = reinterpret_cast<CTrelvoUIDlg*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)
    if (dialog == nullptr) {
        return FALSE;
    }
    const INT_PTR handled = dialog->handleMessage(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        dialog->m_hWnd = nullptr;
        dialog->m_progress = nullptr;
    }
    return handled;
}

INT_PTR CTrelvoUIDlg::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_PAINT:
        if (::IsIconic(m_hWnd) == 0) {
            return FALSE; // the dialog's own painting; the controls paint themselves
        }
        OnPaint();
        return TRUE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    case WM_ERASEBKGND:
        ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, OnEraseBkgnd(reinterpret_cast<HDC>(wParam)));
        return TRUE;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        return reinterpret_cast<INT_PTR>(OnCtlColor(reinterpret_cast<HDC>(wParam),
                                                    reinterpret_cast<HWND>(lParam),
                                                    message - WM_CTLCOLORMSGBOX));
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK) {
            OnUploadClicked();
            return TRUE;
        }
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDCANCEL) {
            OnCancelClicked();
            return TRUE;
        }
        return FALSE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // Enter on the focused link activates it as a click does.
        if (header->idFrom == IDC_ACCOUNT_LINK &&
            (header->code == NM_CLICK || header->code == NM_RETURN)) {
            LRESULT result = 0;
            OnAccountLinkClicked(header, &result);
            ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
            return TRUE;
        }
        return FALSE;
    }
    case WM_TRELVO_CALL:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return TRUE;
    default:
        return FALSE;
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)
}

BOOL CTrelvoUIDlg::OnInitDialog() {
    // What the base initialisation does: the progress bar is attached and
    // the (still empty) members reach the controls once.
    m_progress = ::GetDlgItem(m_hWnd, IDC_PROGRESS);
    UpdateData(false);

    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)
    const auto dialogFont = reinterpret_cast<HFONT>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0));
    LOGFONTW description{};
    if (dialogFont != nullptr && ::GetObjectW(dialogFont, sizeof description, &description) != 0) {
        description.lfWeight = FW_BOLD;
        m_boldFont.reset(::CreateFontIndirectW(&description));
    }
    const HFONT controlFont = m_boldFont ? m_boldFont.get() : dialogFont;
    ::EnumChildWindows(m_hWnd, SetFontOnDescendant, reinterpret_cast<LPARAM>(controlFont));

    if (m_hIcon != nullptr) {
        ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
        ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)

    // The template names the service; a staging server set for the run
    // takes its place in the caption and the link.
    const std::string& authority = m_endpoint.authority;
    ::SetWindowTextW(m_hWnd, FromUtf8(DialogCaption(authority)).c_str());
    ::SetDlgItemTextW(
        m_hWnd, IDC_ACCOUNT_LINK,
        (L"<a href=\"" + FromUtf8(AccountLinkTarget(authority)) + L"\">Create a trelvo account</a>")
            .c_str());

    m_filePaths = FilePathsFromCommandLine(m_commandLine.empty() ? ::GetCommandLineW()
                                                                 : m_commandLine.c_str());
    m_nFileCount = static_cast<int>(m_filePaths.size());
    m_strFileList = FileListText(m_filePaths);

    LoadSavedLogin();
    m_bSaveLogin = TRUE;
    UpdateData(false);
    ApplyControls();
    CentreOnWorkArea(m_hWnd);
    return TRUE;
}

void CTrelvoUIDlg::UpdateData(bool saveAndValidate) {
    struct Binding {
        int id;
        std::wstring* member;
    };
    const Binding texts[] = {{IDC_FILE_LIST, &m_strFileList},
                             {IDC_USERNAME, &m_strUserName},
                             {IDC_PASSWORD, &m_strPassword},
                             {IDC_STATUS, &m_strStatus}};
    for (const auto& [id, member] : texts) {
        if (saveAndValidate) {
            *member = WindowText(::GetDlgItem(m_hWnd, id));
        } else {
            ::SetDlgItemTextW(m_hWnd, id, member->c_str());
        }
    }
    if (saveAndValidate) {
        m_bSaveLogin = ::IsDlgButtonChecked(m_hWnd, IDC_SAVE_LOGIN) == BST_CHECKED ? TRUE : FALSE;
    } else {
        ::CheckDlgButton(m_hWnd, IDC_SAVE_LOGIN,
                         m_bSaveLogin != FALSE ? BST_CHECKED : BST_UNCHECKED);
    }
}

void CTrelvoUIDlg::LoadSavedLogin() {
    const SavedLogin login = trelvo::LoadSavedLogin(m_loginStore);
    m_strUserName.assign(login.userName.begin(), login.userName.end());
    m_strPassword.assign(login.password.begin(), login.password.end());
}

void CTrelvoUIDlg::SaveLogin() {
    const std::u16string userName(m_strUserName.begin(), m_strUserName.end());
    const std::u16string password(m_strPassword.begin(), m_strPassword.end());
    trelvo::SaveLogin(userName, password, m_loginStore);
}

void CTrelvoUIDlg::OnUploadClicked() {
    UpdateData(true);
    // The login is saved when asked even should a run go on; the running
    // worker keeps the login it started with.
    const DialogEffects effects = m_model.handle(
        DialogEvent::Upload, {ToUtf8(m_strUserName), ToUtf8(m_strPassword)}, m_bSaveLogin != FALSE);
    if (effects.saveLogin) {
        SaveLogin();
    }
    if (!effects.startWorker) {
        return;
    }
    m_bAbort = false;
    // A disabled button keeps no focus: the focused Upload would leave none,
    // and Escape, the abort request, would be lost. The user-name box stays
    // enabled and is no push button, so Enter there still means the disabled
    // Upload, which changes nothing.
    const HWND upload = ::GetDlgItem(m_hWnd, IDOK);
    if (::GetFocus() == upload) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        ::SendMessageW(m_hWnd, WM_NEXTDLGCTL,
                       reinterpret_cast<WPARAM>(::GetDlgItem(m_hWnd, IDC_USERNAME)), TRUE);
    }
    ApplyControls();

    // The previous run's worker made its last call before Upload was enabled.
    WaitForWorker();
    m_runUserName = m_model.runSnapshot().userName;
    m_runPassword = m_model.runSnapshot().password;
    HANDLE thread = ::CreateThread(nullptr, 0, UploadThreadProc, this, 0, nullptr);
    if (thread == nullptr) {
        // No worker: Upload stays disabled and Cancel closes the dialog.
        m_model.handle(DialogEvent::WorkerNotStarted);
        return;
    }
    m_worker.reset(thread);
    m_hUploadThread = thread;
}

void CTrelvoUIDlg::ApplyControls() {
    const ControlStates controls = m_model.controls();
    ::ShowWindow(m_progress, controls.progressVisible ? SW_SHOW : SW_HIDE);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), controls.uploadEnabled ? TRUE : FALSE);
}

void CTrelvoUIDlg::OnCancelClicked() {
    const DialogEffects effects = m_model.handle(DialogEvent::Cancel);
    if (effects.requestAbort) {
        m_bAbort = true;
    }
    if (effects.closeDialog) {
        ::EndDialog(m_hWnd, IDCANCEL);
    }
}

void CTrelvoUIDlg::OnAccountLinkClicked(const NMHDR* header, LRESULT* result) {
    static_cast<void>(header);
    if (m_model.handle(DialogEvent::AccountLink).openAccountPage) {
        const std::wstring address = FromUtf8(AccountPageUrl(m_endpoint.authority));
        ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
    *result = 0;
}

BOOL CTrelvoUIDlg::OnEraseBkgnd(HDC dc) {
    // The standard background first: what the picture does not cover keeps it.
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)
    const auto standard = reinterpret_cast<HBRUSH>(::DefWindowProcW(
        m_hWnd, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(m_hWnd)));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast, performance-no-int-to-ptr)
    ::FillRect(dc, &client, standard != nullptr ? standard : ::GetSysColorBrush(COLOR_3DFACE));

    if (!m_bmpBackground) {
        return TRUE;
    }
    const HDC memory = ::CreateCompatibleDC(dc);
    if (memory == nullptr) {
        return TRUE;
    }
    const HGDIOBJ previous = ::SelectObject(memory, m_bmpBackground.get());
    BITMAP picture{};
    ::GetObjectW(m_bmpBackground.get(), sizeof picture, &picture);
    ::BitBlt(dc, 0, 0, picture.bmWidth, picture.bmHeight, memory, 0, FirstPictureRow, SRCCOPY);
    ::SelectObject(memory, previous);
    ::DeleteDC(memory);
    return TRUE;
}

HBRUSH CTrelvoUIDlg::OnCtlColor(HDC dc, HWND control, UINT kind) {
    static_cast<void>(control);
    if (kind != CTLCOLOR_STATIC) {
        return nullptr; // the system's colours
    }
    ::SetTextColor(dc, StaticTextColour);
    ::SetBkMode(dc, TRANSPARENT);
    return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
}

void CTrelvoUIDlg::OnPaint() {
    PAINTSTRUCT paint{};
    const HDC dc = ::BeginPaint(m_hWnd, &paint);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    ::SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cx = ::GetSystemMetrics(SM_CXICON);
    const int cy = ::GetSystemMetrics(SM_CYICON);
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    const int x = (client.right - client.left - cx + 1) / 2;
    const int y = (client.bottom - client.top - cy + 1) / 2;
    if (m_hIcon != nullptr) {
        ::DrawIcon(dc, x, y, m_hIcon);
    }
    ::EndPaint(m_hWnd, &paint);
}

HICON CTrelvoUIDlg::OnQueryDragIcon() const {
    return m_hIcon;
}

DWORD WINAPI CTrelvoUIDlg::UploadThreadProc(LPVOID parameter) {
    auto* dialog = static_cast<CTrelvoUIDlg*>(parameter);
    if (dialog == nullptr) {
        return 0;
    }
    DialogUploadView view(*dialog);
    RunPresenter presenter(view);
    const UploadJob job{dialog->m_filePaths, dialog->m_runUserName, dialog->m_runPassword,
                        dialog->m_endpoint};
    switch (UploadAllFiles(presenter, job, dialog->m_bAbort)) {
    case RunEnd::Completed:
        view.endDialog(DialogResult::Ok);
        break;
    case RunEnd::Aborted:
        view.endDialog(DialogResult::Cancel);
        break;
    case RunEnd::Failed:
        view.returnToIdle();
        break;
    }
    return 0;
}

void CTrelvoUIDlg::ReturnToIdle() {
    // One step on the GUI thread: no Cancel can come between these.
    m_hUploadThread = nullptr;
    const DialogEffects effects = m_model.handle(DialogEvent::RunFailed);
    ApplyControls();
    if (effects.focusUpload) {
        // Idle again, Enter retries.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(::GetDlgItem(m_hWnd, IDOK)),
                       TRUE);
    }
}

void CTrelvoUIDlg::EndRun(INT_PTR result) {
    if (m_model.handle(DialogEvent::RunEnded).closeDialog) {
        ::EndDialog(m_hWnd, result);
    }
}

void CTrelvoUIDlg::WaitForWorker() {
    if (!m_worker) {
        return;
    }
    // Serve any call the worker is still sending while it finishes.
    HANDLE thread = m_worker.get();
    while (::MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE) ==
           WAIT_OBJECT_0 + 1) {
        MSG pending{};
        ::PeekMessageW(&pending, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    m_worker.reset();
}

} // namespace trelvo::win32

#include "win32/CTrelvoUIDlg.h"

#include "common/WideText.h"
#include "upload/UploadHost.h"
#include "win32/resource.h"

#include <algorithm>
#include <commctrl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <oleacc.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <system_error>

namespace trelvo::win32 {
namespace {

constexpr int FirstPictureRow = 30;
constexpr int PictureWidth = 480;
constexpr int PictureHeight = 340;
constexpr COLORREF StaticTextColour = RGB(255, 255, 255);
// A tooltip wider than this wraps its text, at 100 %.
constexpr int ToolTipWidth = 320;

HINSTANCE ResourceModule() {
    return ::GetModuleHandleW(nullptr);
}

// `object` selected into `dc` while this lives; what it replaced comes back.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ object)
        : m_dc(dc)
        , m_previous(::SelectObject(dc, object)) {}
    ~Selected() { ::SelectObject(m_dc, m_previous); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_previous;
};

// The font `control` draws its text with.
HGDIOBJ FontOf(HWND control) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    return font != nullptr ? font : ::GetStockObject(SYSTEM_FONT);
}

// A window's client area to measure in, given back when done.
class ClientDc {
public:
    explicit ClientDc(HWND window)
        : m_window(window)
        , m_dc(::GetDC(window)) {}
    ~ClientDc() { ::ReleaseDC(m_window, m_dc); }
    ClientDc(const ClientDc&) = delete;
    ClientDc& operator=(const ClientDc&) = delete;

    HDC get() const { return m_dc; }

private:
    HWND m_window;
    HDC m_dc;
};

// The per-monitor calls of newer user32s, looked up once: Windows 7 and 8
// have none of them, Windows 8.1 to 10 1607 only some, and Wine lacks the
// dialog's. The import library of 32-bit mingw-w64 lacks the icon call.
struct DpiCalls {
    UINT(WINAPI* dpiForWindow)(HWND) = nullptr;
    BOOL(WINAPI* adjustWindowRectExForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
    int(WINAPI* systemMetricsForDpi)(int, UINT) = nullptr;
    BOOL(WINAPI* setDialogDpiChangeBehavior)
    (HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS) = nullptr;
    // Common controls 6, which the manifest asks for, have it; older ones not.
    HRESULT(WINAPI* loadIconWithScaleDown)(HINSTANCE, PCWSTR, int, int, HICON*) = nullptr;

    DpiCalls() {
        const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
        find(user32, "GetDpiForWindow", dpiForWindow);
        find(user32, "AdjustWindowRectExForDpi", adjustWindowRectExForDpi);
        find(user32, "GetSystemMetricsForDpi", systemMetricsForDpi);
        find(user32, "SetDialogDpiChangeBehavior", setDialogDpiChangeBehavior);
        find(::GetModuleHandleW(L"comctl32.dll"), "LoadIconWithScaleDown", loadIconWithScaleDown);
    }

private:
    template <typename Call> static void find(HMODULE module, const char* name, Call& call) {
        // How a run-time export is reached: its address, cast to its type.
        call = reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    }
};

const DpiCalls& Dpi() {
    static const DpiCalls calls;
    return calls;
}

// The window's monitor's dpi; the system's where user32 knows no other.
UINT DpiOf(HWND window) {
    if (Dpi().dpiForWindow != nullptr) {
        if (const UINT dpi = Dpi().dpiForWindow(window); dpi != 0) {
            return dpi;
        }
    }
    const HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

int MetricForDpi(int index, UINT dpi) {
    if (Dpi().systemMetricsForDpi != nullptr) {
        return Dpi().systemMetricsForDpi(index, dpi);
    }
    return ::GetSystemMetrics(index);
}

// A length laid out at `from` dpi, at `dpi`, halves rounded up (as res/
// draws the pictures).
int Scaled(int length, UINT dpi, UINT from = USER_DEFAULT_SCREEN_DPI) {
    return ::MulDiv(length, static_cast<int>(dpi), static_cast<int>(from));
}

// The pictures res/ draws, each for the dpi it is drawn at.
struct Picture {
    UINT dpi;
    int id;
};
constexpr Picture Pictures[] = {{96, IDB_BACKGROUND},
                                {120, IDB_BACKGROUND_125},
                                {144, IDB_BACKGROUND_150},
                                {192, IDB_BACKGROUND_200}};

// The background at `dpi`: the picture drawn for it, or the nearest drawn
// larger scaled down smoothly (above the largest, that one scaled up). Made
// once per scale, so an erase copies it as it is.
HBITMAP PictureForDpi(UINT dpi) {
    using Bitmap = OwnedHandle<HBITMAP, ::DeleteObject>;
    using MemoryDc = OwnedHandle<HDC, ::DeleteDC>;
    const Picture* chosen = &Pictures[std::size(Pictures) - 1];
    for (const Picture& picture : Pictures) {
        if (picture.dpi >= dpi) {
            chosen = &picture;
            break;
        }
    }
    Bitmap drawn(static_cast<HBITMAP>(::LoadImageW(ResourceModule(), MAKEINTRESOURCEW(chosen->id),
                                                   IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)));
    if (!drawn || chosen->dpi == dpi) {
        return drawn.release();
    }
    const int width = Scaled(PictureWidth, dpi);
    const int height = Scaled(PictureHeight, dpi);
    BITMAP source{};
    ::GetObjectW(drawn.get(), sizeof source, &source);
    const HDC screen = ::GetDC(nullptr);
    Bitmap scaled(::CreateCompatibleBitmap(screen, width, height));
    const MemoryDc from(::CreateCompatibleDC(screen));
    const MemoryDc to(::CreateCompatibleDC(screen));
    ::ReleaseDC(nullptr, screen);
    if (!scaled || !from || !to) {
        return drawn.release(); // unscaled beats none
    }
    {
        const Selected drawnIn(from.get(), drawn.get());
        const Selected scaledIn(to.get(), scaled.get());
        // Averages the source pixels each target pixel covers.
        ::SetStretchBltMode(to.get(), HALFTONE);
        ::SetBrushOrgEx(to.get(), 0, 0, nullptr);
        ::StretchBlt(to.get(), 0, 0, width, height, from.get(), 0, 0, source.bmWidth,
                     source.bmHeight, SRCCOPY);
    }
    return scaled.release();
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return text;
}

// A child's rectangle in its dialog's client coordinates.
RECT PlaceIn(HWND dialog, HWND child) {
    RECT place{};
    ::GetWindowRect(child, &place);
    POINT topLeft{place.left, place.top};
    POINT bottomRight{place.right, place.bottom};
    ::ScreenToClient(dialog, &topLeft);
    ::ScreenToClient(dialog, &bottomRight);
    return {topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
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

struct ComRelease {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T> using ComPtr = std::unique_ptr<T, ComRelease>;

// COM for the time of one call, on a thread that may already have it.
class ComScope {
public:
    ComScope()
        : m_initialised(SUCCEEDED(
              ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (m_initialised) {
            ::CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool m_initialised;
};

// The accessible description of `control`, as screen readers give it after
// the name; an empty one takes the description away again.
void SetAccessibleDescription(HWND control, const std::wstring& description) {
    const ComScope com;
    IAccPropServices* created = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IAccPropServices, reinterpret_cast<void**>(&created)))) {
        return;
    }
    const ComPtr<IAccPropServices> services(created);
    if (description.empty()) {
        MSAAPROPID property = PROPID_ACC_DESCRIPTION;
        services->ClearHwndProps(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &property,
                                 1);
    } else {
        services->SetHwndPropStr(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                 PROPID_ACC_DESCRIPTION, description.c_str());
    }
}

// The shell's file dialog: several files, the picture types first, starting
// in the user's Pictures folder. Empty when cancelled or unavailable.
std::vector<std::filesystem::path> ChooseFiles(HWND owner) {
    std::vector<std::filesystem::path> paths;
    const ComScope com;
    IFileOpenDialog* opened = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileOpenDialog, reinterpret_cast<void**>(&opened)))) {
        return paths;
    }
    const ComPtr<IFileOpenDialog> dialog(opened);

    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM);

    std::vector<std::wstring> names;
    std::vector<std::wstring> specs;
    for (const FileFilter& filter : PictureFilters) {
        const std::wstring spec =
            filter.patterns == "*" ? std::wstring(L"*.*") : FromUtf8(filter.patterns);
        names.push_back(FromUtf8(filter.name) + L" (" + spec + L")");
        specs.push_back(spec);
    }
    std::vector<COMDLG_FILTERSPEC> types;
    for (std::size_t i = 0; i < names.size(); ++i) {
        types.push_back({names[i].c_str(), specs[i].c_str()});
    }
    dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());

    IShellItem* pictures = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderItem(FOLDERID_Pictures, KF_FLAG_DEFAULT, nullptr,
                                         IID_IShellItem, reinterpret_cast<void**>(&pictures)))) {
        const ComPtr<IShellItem> folder(pictures);
        dialog->SetFolder(folder.get());
    }

    IShellItemArray* chosen = nullptr;
    if (FAILED(dialog->Show(owner)) || FAILED(dialog->GetResults(&chosen))) {
        return paths;
    }
    const ComPtr<IShellItemArray> items(chosen);
    DWORD count = 0;
    items->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
        IShellItem* item = nullptr;
        if (FAILED(items->GetItemAt(i, &item))) {
            continue;
        }
        const ComPtr<IShellItem> owned(item);
        wchar_t* path = nullptr;
        if (SUCCEEDED(owned->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
            paths.emplace_back(path);
            ::CoTaskMemFree(path);
        }
    }
    return paths;
}

// The files of a drop, in the order given; empty when anything in it is not a
// regular file (a folder, a device), which refuses the whole drop.
std::vector<std::filesystem::path> DroppedFiles(HDROP drop) {
    std::vector<std::filesystem::path> paths;
    const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        std::wstring path(static_cast<std::size_t>(::DragQueryFileW(drop, i, nullptr, 0)) + 1,
                          L'\0');
        path.resize(::DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
        std::error_code error;
        if (path.empty() || !std::filesystem::is_regular_file(path, error)) {
            return {};
        }
        paths.emplace_back(std::move(path));
    }
    return paths;
}

} // namespace

std::filesystem::path LowerCasedPath(const std::filesystem::path& path) {
    std::wstring text = path.wstring();
    for (auto& c : text) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return text;
}

std::vector<std::filesystem::path> FilePathsFromCommandLine(const wchar_t* commandLine) {
    std::vector<std::filesystem::path> paths;
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(commandLine, &count);
    if (arguments == nullptr) {
        return paths;
    }
    for (int i = 1; i < count; ++i) {
        paths.push_back(LowerCasedPath(arguments[i]));
    }
    ::LocalFree(static_cast<HLOCAL>(arguments));
    return paths;
}

CTrelvoUIDlg::CTrelvoUIDlg(UploadEndpoint endpoint, LoginStore loginStore, std::wstring commandLine)
    : m_chooser(ChooseFiles)
    , m_controller(
          *this,
          FilePathsFromCommandLine(commandLine.empty() ? ::GetCommandLineW() : commandLine.c_str()),
          std::move(loginStore), std::move(endpoint)) {
    m_hIcon = ::LoadIconW(ResourceModule(), MAKEINTRESOURCEW(IDI_APP_ICON));
    m_bmpBackground.reset(::LoadBitmapW(ResourceModule(), MAKEINTRESOURCEW(IDB_BACKGROUND)));
}

CTrelvoUIDlg::~CTrelvoUIDlg() {
    m_controller.shutdown();
}

INT_PTR CTrelvoUIDlg::DoModal() {
    return ::DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_UPLOAD_DIALOG), nullptr,
                             DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CTrelvoUIDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // NOLINTBEGIN(performance-no-int-to-ptr)
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<CTrelvoUIDlg*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
        dialog->m_hWnd = window;
        dialog->m_window = window;
    }
    auto* dialog = reinterpret_cast<CTrelvoUIDlg*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // NOLINTEND(performance-no-int-to-ptr)
    if (dialog == nullptr) {
        return FALSE;
    }
    const INT_PTR handled = dialog->handleMessage(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        dialog->m_window = nullptr;
        dialog->m_hWnd = nullptr;
        dialog->m_progress = nullptr;
    }
    return handled;
}

INT_PTR CTrelvoUIDlg::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // NOLINTBEGIN(performance-no-int-to-ptr)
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
    case WM_DROPFILES:
        OnDropFiles(reinterpret_cast<HDROP>(wParam));
        return TRUE;
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (item->CtlType != ODT_STATIC || item->CtlID != IDC_STATUS) {
            return FALSE;
        }
        DrawStatusLine(*item);
        ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
        return TRUE;
    }
    case WM_DESTROY:
        OnDestroy();
        return FALSE;
    case WM_GETDPISCALEDSIZE:
        // The size the new scale gives, so that the rectangle suggested with
        // the change is exactly the one the dialog takes.
        *reinterpret_cast<SIZE*>(lParam) = WindowSizeForDpi(static_cast<UINT>(wParam));
        ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
        return TRUE;
    case WM_DPICHANGED:
        OnDpiChanged(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, 0);
        return TRUE;
    case WM_TRELVO_CALL:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return TRUE;
    default:
        return FALSE;
    }
    // NOLINTEND(performance-no-int-to-ptr)
}

BOOL CTrelvoUIDlg::OnInitDialog() {
    m_progress = ::GetDlgItem(m_hWnd, IDC_PROGRESS);
    // The window system laid the template out at the dialog's monitor's
    // scale, its font and so every control with it. The picture and the icons
    // are the dialog's own to match; a later change of scale is all its own
    // too (the dialog manager of newer systems would put the template's font
    // back on the controls and knows nothing of the file list made below).
    m_layoutDpi = DpiOf(m_hWnd);
    if (Dpi().setDialogDpiChangeBehavior != nullptr) {
        Dpi().setDialogDpiChangeBehavior(m_hWnd, DDC_DISABLE_ALL, DDC_DISABLE_ALL);
    }
    UsePicture(m_layoutDpi);
    CreateFileList();
    RecordLayout();

    UseBoldFont(m_layoutDpi);
    UseIcons(m_layoutDpi);
    CreateToolTips();

    // The template names the service; a staging server set for the run
    // takes its place in the caption and the link.
    const std::string& authority = m_controller.endpoint().authority;
    ::SetWindowTextW(m_hWnd, FromUtf8(DialogCaption(authority)).c_str());
    ::SetDlgItemTextW(
        m_hWnd, IDC_ACCOUNT_LINK,
        (L"<a href=\"" + FromUtf8(AccountLinkTarget(authority)) + L"\">Create a trelvo account</a>")
            .c_str());

    // The heading stands over an empty list too; the controller shows the
    // login and the status.
    ShowFileList();
    m_controller.OnInitDialog();
    // Pictures dragged from Explorer; the controller takes them only while idle.
    ::DragAcceptFiles(m_hWnd, TRUE);
    CentreOnWorkArea(m_hWnd);
    return TRUE;
}

void CTrelvoUIDlg::RecordLayout() {
    m_layout.clear();
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        m_layout.push_back({child, PlaceIn(m_hWnd, child)});
    }
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    m_layoutClient = {client.right - client.left, client.bottom - client.top};
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto dialogFont = reinterpret_cast<HFONT>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0));
    if (dialogFont == nullptr ||
        ::GetObjectW(dialogFont, sizeof m_layoutFont, &m_layoutFont) == 0) {
        m_layoutFont = {};
    }
}

// The template's font at `dpi`, in bold, on every control; the font it
// replaces goes once no control uses it.
void CTrelvoUIDlg::UseBoldFont(UINT dpi) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto dialogFont = reinterpret_cast<HFONT>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0));
    decltype(m_boldFont) font;
    if (m_layoutFont.lfHeight != 0 || m_layoutFont.lfFaceName[0] != L'\0') {
        LOGFONTW description = m_layoutFont;
        description.lfHeight = Scaled(description.lfHeight, dpi, m_layoutDpi);
        description.lfWidth = Scaled(description.lfWidth, dpi, m_layoutDpi);
        description.lfWeight = FW_BOLD;
        font.reset(::CreateFontIndirectW(&description));
    }
    const HFONT controlFont = font ? font.get() : m_boldFont ? m_boldFont.get() : dialogFont;
    ::EnumChildWindows(m_hWnd, SetFontOnDescendant, reinterpret_cast<LPARAM>(controlFont));
    if (font) {
        m_boldFont = std::move(font);
    }
}

// The icon at the sizes the title bar and the task bar take at `dpi`, from
// the icon's own image of that size or the next larger one scaled down, never
// a smaller one blown up.
void CTrelvoUIDlg::UseIcons(UINT dpi) {
    if (m_hIcon == nullptr) {
        return;
    }
    const auto load = [dpi](int width, int height) {
        const int cx = MetricForDpi(width, dpi);
        const int cy = MetricForDpi(height, dpi);
        HICON icon = nullptr;
        if (Dpi().loadIconWithScaleDown != nullptr) {
            if (SUCCEEDED(Dpi().loadIconWithScaleDown(
                    ResourceModule(), MAKEINTRESOURCEW(IDI_APP_ICON), cx, cy, &icon))) {
                return icon;
            }
        }
        return static_cast<HICON>(::LoadImageW(ResourceModule(), MAKEINTRESOURCEW(IDI_APP_ICON),
                                               IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
    };
    decltype(m_bigIcon) big(load(SM_CXICON, SM_CYICON));
    decltype(m_smallIcon) small(load(SM_CXSMICON, SM_CYSMICON));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG,
                   reinterpret_cast<LPARAM>(big ? big.get() : m_hIcon));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL,
                   reinterpret_cast<LPARAM>(small ? small.get() : m_hIcon));
    m_bigIcon = std::move(big);
    m_smallIcon = std::move(small);
}

void CTrelvoUIDlg::UsePicture(UINT dpi) {
    if (HBITMAP picture = PictureForDpi(dpi); picture != nullptr) {
        m_bmpBackground.reset(picture);
    }
    m_pictureTop = Scaled(FirstPictureRow, dpi);
    if (m_fileList != nullptr && m_bmpBackground) {
        m_listBrush.reset(::CreatePatternBrush(m_bmpBackground.get()));
    }
}

SIZE CTrelvoUIDlg::WindowSizeForDpi(UINT dpi) const {
    RECT frame{0, 0, Scaled(m_layoutClient.cx, dpi, m_layoutDpi),
               Scaled(m_layoutClient.cy, dpi, m_layoutDpi)};
    const auto style = static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE));
    if (Dpi().adjustWindowRectExForDpi != nullptr) {
        Dpi().adjustWindowRectExForDpi(&frame, style, FALSE, exStyle, dpi);
    } else {
        ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    }
    return {frame.right - frame.left, frame.bottom - frame.top};
}

// Moved to a monitor of another scale, or the scale changed: the window takes
// the rectangle Windows suggests (the size answered above, placed where the
// move leaves it), and every control its template place and font at the new
// scale, worked out from the layout first made so nothing drifts.
void CTrelvoUIDlg::OnDpiChanged(UINT dpi, const RECT& suggested) {
    if (dpi == 0) {
        return;
    }
    const auto scale = [this, dpi](LONG length) { return Scaled(length, dpi, m_layoutDpi); };
    UseBoldFont(dpi);
    UsePicture(dpi);
    ::SetWindowPos(m_hWnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    for (const auto& [child, place] : m_layout) {
        ::SetWindowPos(child, nullptr, scale(place.left), scale(place.top),
                       scale(place.right) - scale(place.left),
                       scale(place.bottom) - scale(place.top), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    UseIcons(dpi);
    if (m_fileList != nullptr) {
        ShowFileListScrollBarIfNeeded();
    }
    ::SendMessageW(m_toolTip.get(), TTM_SETMAXTIPWIDTH, 0, Scaled(ToolTipWidth, dpi));
    FitStatusLine(m_controller.status());
    ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

DialogFields CTrelvoUIDlg::readFields() {
    const auto typed = [this](int id) {
        const std::wstring text = WindowText(::GetDlgItem(m_hWnd, id));
        return std::u16string(text.begin(), text.end());
    };
    return {typed(IDC_USERNAME), typed(IDC_PASSWORD),
            ::IsDlgButtonChecked(m_hWnd, IDC_SAVE_LOGIN) == BST_CHECKED};
}

void CTrelvoUIDlg::writeFields(const DialogFields& fields) {
    const auto show = [this](int id, const std::u16string& text) {
        ::SetDlgItemTextW(m_hWnd, id, std::wstring(text.begin(), text.end()).c_str());
    };
    show(IDC_USERNAME, fields.userName);
    show(IDC_PASSWORD, fields.password);
    ::CheckDlgButton(m_hWnd, IDC_SAVE_LOGIN, fields.saveLogin ? BST_CHECKED : BST_UNCHECKED);
    // The check box has no background of its own: the picture beneath it
    // must be drawn again before its new state.
    ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

// The control holds one text, not rows: whatever the edit, all of it is
// drawn again.
void CTrelvoUIDlg::editFileList(const FileListEdit& /*edit*/, const std::function<void()>& apply) {
    apply();
    ShowFileList();
}

void CTrelvoUIDlg::applyControls(const ControlStates& controls) {
    const HWND upload = ::GetDlgItem(m_hWnd, IDOK);
    // A disabled button keeps no focus: the focused Upload would leave none,
    // and Escape, the abort request, would be lost. The user-name box stays
    // enabled and is no push button, so Enter there still means the disabled
    // Upload, which changes nothing.
    if (!controls.uploadEnabled && ::GetFocus() == upload) {
        ::SendMessageW(m_hWnd, WM_NEXTDLGCTL,
                       reinterpret_cast<WPARAM>(::GetDlgItem(m_hWnd, IDC_USERNAME)), TRUE);
    }
    ::ShowWindow(m_progress, controls.progressVisible ? SW_SHOW : SW_HIDE);
    ::EnableWindow(upload, controls.uploadEnabled ? TRUE : FALSE);
}

void CTrelvoUIDlg::focusUpload() {
    ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(::GetDlgItem(m_hWnd, IDOK)),
                   TRUE);
}

void CTrelvoUIDlg::focusUserName() {
    ::SendMessageW(m_hWnd, WM_NEXTDLGCTL,
                   reinterpret_cast<WPARAM>(::GetDlgItem(m_hWnd, IDC_USERNAME)), TRUE);
}

void CTrelvoUIDlg::setSaveLoginNote(std::string_view note) {
    m_saveLoginNote = FromUtf8(note);
    const HWND box = ::GetDlgItem(m_hWnd, IDC_SAVE_LOGIN);
    SetToolTip(box, m_saveLoginNote);
    SetAccessibleDescription(box, m_saveLoginNote);
}

void CTrelvoUIDlg::showStatus(const StatusText& status) {
    ::SetDlgItemTextW(m_hWnd, IDC_STATUS, FromUtf8(status.whole).c_str());
    FitStatusLine(status);
}

void CTrelvoUIDlg::setProgressRange(int minimum, int maximum) {
    // The 32-bit form: a list of more than 6553 files must not wrap the range.
    ::SendMessageW(m_progress, PBM_SETRANGE32, static_cast<WPARAM>(minimum), maximum);
}

void CTrelvoUIDlg::setProgressPosition(int position) {
    ::SendMessageW(m_progress, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CTrelvoUIDlg::showMessage(std::string_view text, std::string_view caption) {
    ::MessageBoxW(m_hWnd, FromUtf8(text).c_str(), FromUtf8(caption).c_str(), MB_OK);
}

bool CTrelvoUIDlg::askYesNo(std::string_view text, std::string_view caption) {
    // No is the default button: Enter right after Upload must not send a
    // picture twice.
    return ::MessageBoxW(m_hWnd, FromUtf8(text).c_str(), FromUtf8(caption).c_str(),
                         MB_YESNO | MB_DEFBUTTON2) == IDYES;
}

std::vector<std::filesystem::path> CTrelvoUIDlg::askForFiles() {
    std::vector<std::filesystem::path> paths = m_chooser ? m_chooser(m_hWnd) : decltype(paths){};
    // Named as the command line's paths are.
    for (auto& path : paths) {
        path = LowerCasedPath(path);
    }
    return paths;
}

void CTrelvoUIDlg::openUrl(std::string_view url) {
    ::ShellExecuteW(nullptr, L"open", FromUtf8(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CTrelvoUIDlg::endDialog(DialogResult result) {
    ::EndDialog(m_hWnd, static_cast<INT_PTR>(result));
}

bool CTrelvoUIDlg::runOnUiThread(const std::function<void()>& call) {
    const HWND window = m_window.load();
    if (m_released || window == nullptr) {
        return false;
    }
    // Sent, so it runs on the dialog's thread and is waited for. A window
    // gone meanwhile takes nothing, and the send returns at once.
    ::SendMessageW(window, WM_TRELVO_CALL, 0, reinterpret_cast<LPARAM>(&call));
    return true;
}

void CTrelvoUIDlg::releasePendingCalls() {
    m_released = true;
}

void CTrelvoUIDlg::waitServingEvents(const std::atomic<bool>& finished) {
    // Serve any call the worker is still sending while it finishes: it may
    // have sent one before it saw the release.
    while (!finished) {
        if (::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE) == WAIT_OBJECT_0) {
            MSG pending{};
            ::PeekMessageW(&pending, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
    }
}

void CTrelvoUIDlg::OnAccountLinkClicked(const NMHDR* header, LRESULT* result) {
    static_cast<void>(header);
    m_controller.OnAccountLinkClicked();
    *result = 0;
}

BOOL CTrelvoUIDlg::OnEraseBkgnd(HDC dc) {
    // The standard background first: what the picture does not cover keeps it.
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    // NOLINTBEGIN(performance-no-int-to-ptr)
    const auto standard = reinterpret_cast<HBRUSH>(::DefWindowProcW(
        m_hWnd, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(m_hWnd)));
    // NOLINTEND(performance-no-int-to-ptr)
    ::FillRect(dc, &client, standard != nullptr ? standard : ::GetSysColorBrush(COLOR_3DFACE));

    if (!m_bmpBackground) {
        return TRUE;
    }
    const OwnedHandle<HDC, ::DeleteDC> memory(::CreateCompatibleDC(dc));
    if (!memory) {
        return TRUE;
    }
    const Selected picture(memory.get(), m_bmpBackground.get());
    BITMAP size{};
    ::GetObjectW(m_bmpBackground.get(), sizeof size, &size);
    ::BitBlt(dc, 0, 0, size.bmWidth, size.bmHeight, memory.get(), 0, m_pictureTop, SRCCOPY);
    return TRUE;
}

HBRUSH CTrelvoUIDlg::OnCtlColor(HDC dc, HWND control, UINT kind) {
    if (kind != CTLCOLOR_STATIC) {
        return nullptr; // the system's colours
    }
    ::SetTextColor(dc, StaticTextColour);
    ::SetBkMode(dc, TRANSPARENT);
    if (control == m_fileList && m_listBrush) {
        // Lines scrolled away must leave the picture behind, not their
        // pixels: the list paints the part of the picture it lies over.
        const RECT place = PlaceIn(m_hWnd, control);
        ::SetBrushOrgEx(dc, -place.left, -(place.top + m_pictureTop), nullptr);
        return m_listBrush.get();
    }
    return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
}

// The template's file list is a static control, which cannot scroll: a
// read-only edit control takes its place, id and position, shows the same
// text on the picture, and has a scroll bar only while the names do not fit.
void CTrelvoUIDlg::CreateFileList() {
    const HWND placeholder = ::GetDlgItem(m_hWnd, IDC_FILE_LIST);
    if (placeholder == nullptr) {
        return;
    }
    const RECT place = PlaceIn(m_hWnd, placeholder);
    // NOLINTBEGIN(performance-no-int-to-ptr): a child's id travels as its menu
    const HWND list = ::CreateWindowExW(
        0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_GROUP | WS_VSCROLL | ES_MULTILINE | ES_READONLY,
        place.left, place.top, place.right - place.left, place.bottom - place.top, m_hWnd,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_FILE_LIST)), ResourceModule(), nullptr);
    // NOLINTEND(performance-no-int-to-ptr)
    if (list == nullptr) {
        return; // the static list stays
    }
    // Where the placeholder stood in the order of the dialog's children.
    ::SetWindowPos(list, placeholder, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::DestroyWindow(placeholder);
    m_fileList = list;
    if (m_bmpBackground) {
        m_listBrush.reset(::CreatePatternBrush(m_bmpBackground.get()));
    }
}

void CTrelvoUIDlg::ShowFileList() {
    const std::wstring text = FromUtf8(FileListText(m_controller.entries()));
    if (m_fileList == nullptr) {
        ::SetDlgItemTextW(m_hWnd, IDC_FILE_LIST, text.c_str());
        return;
    }
    // An edit control's lines end in CR LF.
    std::wstring lines;
    lines.reserve(text.size() + m_controller.entries().size() + 1);
    for (const wchar_t c : text) {
        if (c == L'\n') {
            lines += L'\r';
        }
        lines += c;
    }
    // A mark comes with every file a run reaches: the list must not jump
    // back to its top under a user who scrolled down to follow it.
    const auto firstShown = ::SendMessageW(m_fileList, EM_GETFIRSTVISIBLELINE, 0, 0);
    ::SetWindowTextW(m_fileList, lines.c_str());
    ShowFileListScrollBarIfNeeded();
    ::SendMessageW(m_fileList, EM_LINESCROLL, 0, firstShown);
}

void CTrelvoUIDlg::ShowFileListScrollBarIfNeeded() {
    const auto lines = static_cast<int>(::SendMessageW(m_fileList, EM_GETLINECOUNT, 0, 0));
    // The text ends in a line break: its last line is empty.
    const int names = lines - 1;
    RECT client{};
    ::GetClientRect(m_fileList, &client);
    TEXTMETRICW metrics{};
    {
        const ClientDc dc(m_fileList);
        const Selected font(dc.get(), FontOf(m_fileList));
        ::GetTextMetricsW(dc.get(), &metrics);
    }
    const int fitting = metrics.tmHeight > 0 ? (client.bottom - client.top) / metrics.tmHeight : 0;
    ::ShowScrollBar(m_fileList, SB_VERT, names > fitting ? TRUE : FALSE);
}

void CTrelvoUIDlg::OnPaint() {
    PAINTSTRUCT paint{};
    const HDC dc = ::BeginPaint(m_hWnd, &paint);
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

void CTrelvoUIDlg::OnDestroy() {
    if (!m_saveLoginNote.empty()) {
        // Annotations outlive the window unless they are taken back.
        SetAccessibleDescription(::GetDlgItem(m_hWnd, IDC_SAVE_LOGIN), {});
    }
    m_toolTip.reset();
}

// One tooltip window for the status line and the save-login box; each has a
// tip only while it has something to say.
void CTrelvoUIDlg::CreateToolTips() {
    m_toolTip.reset(::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                      WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                                      ResourceModule(), nullptr));
    // A long status wraps in its tip instead of running across the screen.
    ::SendMessageW(m_toolTip.get(), TTM_SETMAXTIPWIDTH, 0, Scaled(ToolTipWidth, m_layoutDpi));
}

void CTrelvoUIDlg::SetToolTip(HWND control, const std::wstring& text) {
    if (!m_toolTip || control == nullptr) {
        return;
    }
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = m_hWnd;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    ::SendMessageW(m_toolTip.get(), TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    if (!text.empty()) {
        // The tooltip keeps its own copy.
        tool.lpszText = const_cast<wchar_t*>(text.c_str());
        ::SendMessageW(m_toolTip.get(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

// The status line's client area, less the margin the file list above it
// leaves before its text, so that both texts start in one column.
RECT CTrelvoUIDlg::StatusTextBox(HWND status) const {
    RECT box{};
    ::GetClientRect(status, &box);
    if (m_fileList != nullptr) {
        const auto margins = static_cast<DWORD>(::SendMessageW(m_fileList, EM_GETMARGINS, 0, 0));
        box.left = std::min<LONG>(LOWORD(margins), box.right);
    }
    return box;
}

void CTrelvoUIDlg::FitStatusLine(const StatusText& status) {
    const HWND line = ::GetDlgItem(m_hWnd, IDC_STATUS);
    if (line == nullptr) {
        return;
    }
    const RECT box = StatusTextBox(line);
    const std::wstring whole = FromUtf8(status.whole);
    {
        const ClientDc dc(line);
        const Selected font(dc.get(), FontOf(line));
        m_statusFit = FitStatus(dc.get(), whole, FromUtf8(status.brief),
                                {box.right - box.left, box.bottom - box.top});
    }
    SetToolTip(line, m_statusFit.showsWhole ? std::wstring() : whole);
    ::InvalidateRect(line, nullptr, FALSE);
}

// The lines stand in the middle of the box, so that a single one keeps to
// the progress bar's height, white on the picture as every static is.
void CTrelvoUIDlg::DrawStatusLine(const DRAWITEMSTRUCT& item) const {
    const HDC dc = item.hDC;
    RECT box = item.rcItem;
    // The line paints the part of the picture it lies over itself: a shorter
    // text must leave nothing of a longer one behind.
    if (m_bmpBackground) {
        const OwnedHandle<HDC, ::DeleteDC> memory(::CreateCompatibleDC(dc));
        if (memory) {
            const RECT place = PlaceIn(m_hWnd, item.hwndItem);
            const Selected picture(memory.get(), m_bmpBackground.get());
            ::BitBlt(dc, box.left, box.top, box.right - box.left, box.bottom - box.top,
                     memory.get(), place.left + box.left, place.top + box.top + m_pictureTop,
                     SRCCOPY);
        }
    }
    const Selected font(dc, FontOf(item.hwndItem));
    ::SetTextColor(dc, StaticTextColour);
    ::SetBkMode(dc, TRANSPARENT);
    box.left = StatusTextBox(item.hwndItem).left;
    const int lineHeight = StatusLineHeight(dc);
    const int block = static_cast<int>(m_statusFit.lines.size()) * lineHeight;
    int top =
        static_cast<int>(box.top) + std::max(0, static_cast<int>(box.bottom - box.top) - block) / 2;
    for (const std::wstring& line : m_statusFit.lines) {
        RECT place{box.left, top, box.right, top + lineHeight};
        ::DrawTextW(dc, line.c_str(), static_cast<int>(line.size()), &place,
                    DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
        top += lineHeight;
    }
}

void CTrelvoUIDlg::OnDropFiles(HDROP drop) {
    std::vector<std::filesystem::path> paths = DroppedFiles(drop);
    ::DragFinish(drop);
    // Named as the command line's paths are.
    for (auto& path : paths) {
        path = LowerCasedPath(path);
    }
    if (!paths.empty()) {
        m_controller.addFiles(paths);
    }
}

} // namespace trelvo::win32

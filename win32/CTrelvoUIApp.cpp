#include "win32/CTrelvoUIApp.h"

#include "common/WideText.h"
#include "upload/UploadHost.h"
#include "win32/CTrelvoUIDlg.h"
#include "win32/resource.h"

#include <array>
#include <commctrl.h>
#include <cstdio>
#include <string>
#include <winsock2.h>

namespace trelvo::win32 {
namespace {

// The application's name, the caption of its own message boxes: the
// executable's file name without its extension.
std::wstring ApplicationName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring ResourceString(UINT id) {
    const wchar_t* text = nullptr;
    // A length of 0 gives a pointer to the string inside the resource.
    const int length =
        ::LoadStringW(::GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text != nullptr ? std::wstring(text, static_cast<std::size_t>(length))
                                         : std::wstring();
}

// Windows Sockets at version 1.1 for the life of the program.
class SocketsStartup {
public:
    SocketsStartup() {
        WSADATA data{};
        m_started = ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
        m_usable = m_started && data.wVersion == MAKEWORD(1, 1);
    }
    ~SocketsStartup() {
        if (m_started) {
            ::WSACleanup();
        }
    }
    SocketsStartup(const SocketsStartup&) = delete;
    SocketsStartup& operator=(const SocketsStartup&) = delete;
    bool usable() const { return m_usable; }

private:
    bool m_started = false;
    bool m_usable = false;
};

} // namespace

BOOL CTrelvoUIApp::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    // The link control is registered with the rest, so the template's
    // SysLink can be created.
    controls.dwICC = ICC_WIN95_CLASSES | ICC_LINK_CLASS;
    ::InitCommonControlsEx(&controls);

    // Falling back to the real service would send a tester's login there in clear.
    const EndpointSetting server = UploadServerSetting();
    if (!server.usable()) {
        const std::string text = UnusableServerText(server);
        std::fprintf(stderr, "TrelvoUI: %s\n", text.c_str());
        std::fflush(stderr);
        ::MessageBoxW(nullptr, FromUtf8(text).c_str(), ApplicationName().c_str(),
                      MB_OK | MB_ICONERROR);
        m_exitStatus = UnusableServerExitStatus;
        return FALSE;
    }

    const SocketsStartup sockets;
    if (!sockets.usable()) {
        ::MessageBoxW(nullptr, ResourceString(IDS_SOCKETS_INIT_FAILED).c_str(),
                      ApplicationName().c_str(), MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }

    CTrelvoUIDlg dialog(server.endpoint);
    dialog.DoModal();
    return FALSE;
}

} // namespace trelvo::win32

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
    static_cast<void>(instance);
    static_cast<void>(previous);
    static_cast<void>(commandLine);
    static_cast<void>(show);
    trelvo::win32::CTrelvoUIApp application;
    application.InitInstance();
    return application.ExitStatus();
}

// The real Win32 dialog, run modally on the test's thread while a second
// thread acts on it as a user would: clicks, typing, and closing the
// messages. Needs a display (scripts/test-windows gives Wine an Xvfb one).
#include "common/WideText.h"
#include "dialogmodel/RunPresenter.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPacing.h"
#include "tests/support/TypicalOutcomes.h"
#include "tests/support/WaitUntil.h"
#include "upload/UploadHost.h"
#include "win32/CTrelvoUIDlg.h"
#include "win32/resource.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <commctrl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <oleacc.h>
#include <optional>
#include <random>
#include <sddl.h>
#include <shlobj.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trelvo::win32 {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;
using test::LoopbackServer;

constexpr std::wstring_view StatusCaption = L"Trelvo upload Status";

std::wstring Text(HWND window) {
    wchar_t buffer[512]{};
    ::GetWindowTextW(window, buffer, 512);
    return buffer;
}

std::wstring Text(HWND dialog, int id) {
    return Text(::GetDlgItem(dialog, id));
}

// The names the file list shows, one a line; its lines end in CR LF.
std::wstring FileList(HWND dialog) {
    wchar_t buffer[4096]{};
    ::GetWindowTextW(::GetDlgItem(dialog, IDC_FILE_LIST), buffer, 4096);
    std::wstring text = buffer;
    std::erase(text, L'\r');
    return text;
}

bool HasScrollBar(HWND window) {
    return (::GetWindowLongW(window, GWL_STYLE) & WS_VSCROLL) != 0;
}

void Click(HWND dialog, int id) {
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

void Type(HWND dialog, int id, const std::wstring& text) {
    ::SendMessageW(::GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Waits until the dialog's thread has taken every message posted to it
// before: a call posted after them runs only then.
std::atomic<bool> g_marked{false};
const std::function<void()> Mark = [] { g_marked = true; };

bool Handled(HWND dialog) {
    g_marked = false;
    ::PostMessageW(dialog, WM_TRELVO_CALL, 0, reinterpret_cast<LPARAM>(&Mark));
    return test::WaitUntil([] { return g_marked.load(); });
}

HWND MessageBoxWindow() {
    return ::FindWindowW(L"#32770", std::wstring(StatusCaption).c_str());
}

BOOL CALLBACK CollectStaticText(HWND child, LPARAM text) {
    wchar_t name[32]{};
    ::GetClassNameW(child, name, 32);
    if (::lstrcmpiW(name, L"Static") == 0) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        *reinterpret_cast<std::wstring*>(text) += Text(child);
    }
    return TRUE;
}

// Waits for the run's message, returns its text and closes it with OK.
std::wstring CloseMessage() {
    HWND box = nullptr;
    if (!test::WaitUntil(
            [&] { return (box = MessageBoxWindow()) != nullptr && ::IsWindowVisible(box); })) {
        return L"(no message)";
    }
    std::wstring text;
    ::EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&text));
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    test::WaitUntil([&] { return !::IsWindow(box); });
    return text;
}

// Waits for the dialog's question, answers it with `answer` (IDYES or IDNO)
// and returns its text.
std::wstring AnswerQuestion(int answer) {
    HWND box = nullptr;
    if (!test::WaitUntil(
            [&] { return (box = MessageBoxWindow()) != nullptr && ::IsWindowVisible(box); })) {
        return L"(no question)";
    }
    std::wstring text;
    ::EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&text));
    // No is the default: what Enter would give.
    const auto style = [&](int id) { return ::GetWindowLongW(::GetDlgItem(box, id), GWL_STYLE); };
    EXPECT_EQ(style(IDNO) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    EXPECT_EQ(style(IDYES) & BS_TYPEMASK, BS_PUSHBUTTON);
    ::PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(answer), 0);
    test::WaitUntil([&] { return !::IsWindow(box); });
    return text;
}

BOOL CALLBACK FindDialog(HWND window, LPARAM result) {
    wchar_t name[16]{};
    ::GetClassNameW(window, name, 16);
    if (::lstrcmpW(name, L"#32770") == 0 && ::IsWindowVisible(window)) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
    }
    return TRUE;
}

HWND DialogOfThread(DWORD thread) {
    HWND found = nullptr;
    ::EnumThreadWindows(thread, FindDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Under Wine the dialog needs an X display; elsewhere there is a desktop.
bool HasDisplay() {
    const bool underWine =
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return !underWine || ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
}

bool Idle(HWND dialog) {
    return ::IsWindowEnabled(::GetDlgItem(dialog, IDOK)) &&
           !::IsWindowVisible(::GetDlgItem(dialog, IDC_PROGRESS));
}

// Runs `call` on the dialog's thread and waits for it.
void OnDialogThread(HWND dialog, const std::function<void()>& call) {
    ::SendMessageW(dialog, WM_TRELVO_CALL, 0, reinterpret_cast<LPARAM>(&call));
}

struct ToolTipSearch {
    HWND owner;
    HWND tip = nullptr;
};

BOOL CALLBACK FindToolTip(HWND window, LPARAM search) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto& found = *reinterpret_cast<ToolTipSearch*>(search);
    wchar_t name[32]{};
    ::GetClassNameW(window, name, 32);
    if (::lstrcmpiW(name, TOOLTIPS_CLASSW) == 0 && ::GetWindow(window, GW_OWNER) == found.owner) {
        found.tip = window;
        return FALSE;
    }
    return TRUE;
}

// What the dialog's tooltip says over `control`; empty when it says nothing.
std::wstring ToolTipText(HWND dialog, HWND control) {
    ToolTipSearch search{dialog};
    ::EnumThreadWindows(::GetWindowThreadProcessId(dialog, nullptr), FindToolTip,
                        reinterpret_cast<LPARAM>(&search));
    if (search.tip == nullptr) {
        return L"(no tooltip)";
    }
    std::wstring text(1024, L'\0'); // the most a tip holds
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = dialog;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = text.data();
    ::SendMessageW(search.tip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
    text.resize(std::wcslen(text.c_str()));
    return text;
}

// What assistive tools are told of a control, through its standard
// accessible object.
struct Accessible {
    std::wstring name;
    std::wstring description;
};

Accessible AccessibleOf(HWND control) {
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Accessible told;
    IAccessible* object = nullptr;
    if (SUCCEEDED(::AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT),
                                               __uuidof(IAccessible),
                                               reinterpret_cast<void**>(&object)))) {
        VARIANT self{};
        self.vt = VT_I4;
        self.lVal = CHILDID_SELF;
        const auto take = [&](HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, BSTR*),
                              std::wstring& into) {
            BSTR text = nullptr;
            if ((object->*get)(self, &text) == S_OK && text != nullptr) {
                into = text;
            }
            ::SysFreeString(text);
        };
        take(&IAccessible::get_accName, told.name);
        take(&IAccessible::get_accDescription, told.description);
        object->Release();
    }
    if (SUCCEEDED(com)) {
        ::CoUninitialize();
    }
    return told;
}

// Whether the system's accessible objects give the descriptions a program
// annotates its controls with; Wine's do not (yet).
bool KeepsAccessibleDescriptions() {
    static const bool kept = [] {
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        const HWND probe = ::CreateWindowExW(0, L"BUTTON", L"probe", WS_POPUP, 0, 0, 10, 10,
                                             nullptr, nullptr, nullptr, nullptr);
        IAccPropServices* services = nullptr;
        bool result = false;
        if (SUCCEEDED(::CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IAccPropServices,
                                         reinterpret_cast<void**>(&services)))) {
            result = SUCCEEDED(services->SetHwndPropStr(probe, static_cast<DWORD>(OBJID_CLIENT),
                                                        CHILDID_SELF, PROPID_ACC_DESCRIPTION,
                                                        L"probe note")) &&
                     AccessibleOf(probe).description == L"probe note";
            services->Release();
        }
        ::DestroyWindow(probe);
        if (SUCCEEDED(com)) {
            ::CoUninitialize();
        }
        return result;
    }();
    return kept;
}

std::wstring WithoutSpaces(std::wstring text) {
    std::erase(text, L' ');
    return text;
}

// Checks what the status line shows of `text` against its own box and font:
// no line wider than the box and no more lines than it holds; the lines are
// the whole text, or the brief one (its end elided as a last resort) with the
// whole in the tooltip; the window text and the accessible name are always
// the whole. Returns whether the whole is shown.
bool CheckStatusShown(HWND dialog, const CTrelvoUIDlg& object, const StatusText& text) {
    StatusFit fit;
    OnDialogThread(dialog, [&] { fit = object.statusShown(); });
    const HWND status = ::GetDlgItem(dialog, IDC_STATUS);
    RECT box{};
    ::GetClientRect(status, &box);
    const HDC dc = ::GetDC(status);
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(status, WM_GETFONT, 0, 0));
    const HGDIOBJ kept = ::SelectObject(dc, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    // The lines start where the list's text above them does.
    const auto margins = static_cast<DWORD>(
        ::SendMessageW(::GetDlgItem(dialog, IDC_FILE_LIST), EM_GETMARGINS, 0, 0));
    std::wstring shown;
    for (const std::wstring& line : fit.lines) {
        SIZE size{};
        ::GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &size);
        EXPECT_LE(LOWORD(margins) + size.cx, box.right) << "wider than the box: " << ToUtf8(line);
        shown += line;
    }
    ::SelectObject(dc, kept);
    ::ReleaseDC(status, dc);
    EXPECT_LE(static_cast<long>(fit.lines.size()) * metrics.tmHeight, box.bottom)
        << fit.lines.size() << " lines of " << metrics.tmHeight << " px in " << box.bottom;

    const std::wstring whole = FromUtf8(text.whole);
    const std::wstring brief = text.brief.empty() ? whole : FromUtf8(text.brief);
    // A line may end inside a word only when the word is longer than a line
    // and so began it.
    const std::wstring& source = fit.showsWhole ? whole : brief;
    std::size_t at = 0;
    for (const std::wstring& line : fit.lines) {
        at = source.find(line, at);
        if (at == std::wstring::npos) {
            break; // the elided line, checked below
        }
        at += line.size();
        if (at < source.size() && source[at] != L' ') {
            EXPECT_EQ(line.find(L' '), std::wstring::npos)
                << "broken inside a word: " << ToUtf8(line);
        }
    }
    shown = WithoutSpaces(shown);
    if (fit.showsWhole) {
        EXPECT_EQ(shown, WithoutSpaces(whole));
        EXPECT_EQ(ToolTipText(dialog, status), L"");
    } else {
        if (shown.ends_with(L"\u2026")) {
            shown.pop_back();
            EXPECT_FALSE(shown.empty());
            EXPECT_TRUE(WithoutSpaces(brief).starts_with(shown)) << ToUtf8(shown);
        } else {
            EXPECT_EQ(shown, WithoutSpaces(brief));
        }
        EXPECT_EQ(ToolTipText(dialog, status), whole);
    }
    EXPECT_EQ(Text(status), whole);
    EXPECT_EQ(AccessibleOf(status).name, whole);
    return fit.showsWhole;
}

// Alt and a letter, as the keyboard gives them to the focused control.
void PressAlt(HWND window, wchar_t letter) {
    constexpr LPARAM AltDown = 1 << 29;
    ::PostMessageW(window, WM_SYSCHAR, letter, AltDown | 1);
}

class DialogTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // As the application object does before it opens the dialog.
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_LINK_CLASS};
        ::InitCommonControlsEx(&controls);
    }

    DialogTest()
        : m_key(L"Software\\ZQ-dialog-test-" + std::to_wstring(std::random_device{}()))
        , m_store(HKEY_LOCAL_MACHINE, m_key) {
        m_first = m_dir.write("A.JPG", std::string(25000, 'a'));
        m_second = m_dir.write("b.png", std::string(3000, 'b'));
    }
    ~DialogTest() override {
        // The login lives in the 32-bit view, whatever the build.
        HKEY software = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                            &software) == ERROR_SUCCESS) {
            ::RegDeleteTreeW(software,
                             m_key.substr(std::wstring_view(L"Software\\").size()).c_str());
            ::RegCloseKey(software);
        }
    }

    std::wstring commandLine() const {
        return L"TrelvoUI.exe \"" + std::filesystem::path(m_first).wstring() + L"\" \"" +
               std::filesystem::path(m_second).wstring() + L"\"";
    }

    // Runs the dialog modally here while `drive` acts on its window from
    // another thread. Should `drive` leave the dialog open, it is cancelled.
    void SetUp() override {
        if (!HasDisplay()) {
            GTEST_SKIP() << "no display for Wine: run under Xvfb (scripts/test-windows does)";
        }
    }

    INT_PTR run(const std::function<void(HWND)>& drive) { return run(commandLine(), {}, drive); }

    // `prepare` sets the dialog up before it opens.
    INT_PTR run(const std::wstring& commandLine, const std::function<void(CTrelvoUIDlg&)>& prepare,
                const std::function<void(HWND)>& drive) {
        CTrelvoUIDlg dialog(m_endpoint.value_or(m_server.uploadEndpoint()), m_store, commandLine);
        // The dialog's own tries, with waits that take no time.
        RunOptions options = dialog.runOptions();
        EXPECT_EQ(options.retries, DefaultRetries);
        options.pacing = &m_pacing;
        dialog.setRunOptions(options);
        if (prepare) {
            prepare(dialog);
        }
        const std::string endpoint = m_endpoint ? m_endpoint->authority : m_server.endpoint();
        const std::wstring caption = L"Upload pictures to my trelvo (" +
                                     std::wstring(endpoint.begin(), endpoint.end()) + L")";
        const DWORD dialogThread = ::GetCurrentThreadId();
        std::thread driver([&] {
            // The dialog is the one window of the test's thread.
            HWND window = nullptr;
            if (!test::WaitUntil(
                    [&] { return (window = DialogOfThread(dialogThread)) != nullptr; })) {
                ADD_FAILURE() << "the dialog did not open";
                return;
            }
            EXPECT_EQ(Text(window), caption);
            drive(window);
            if (!test::WaitUntil([&] { return !::IsWindow(window); }, 10s)) {
                ADD_FAILURE() << "the dialog did not end";
                // A reply held for a step that failed would keep the run going.
                m_server.releaseReply();
                while (::IsWindow(window)) {
                    if (HWND box = MessageBoxWindow()) {
                        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
                    }
                    Click(window, IDCANCEL);
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
        const INT_PTR result = dialog.DoModal();
        EXPECT_NE(result, -1) << "the dialog could not be created";
        driver.join();
        return result;
    }

    test::TempDir m_dir;
    std::string m_first;
    std::string m_second;
    std::wstring m_key;
    LoginStore m_store;
    LoopbackServer m_server;
    test::TestPacing m_pacing;
    std::optional<UploadEndpoint> m_endpoint; // the server's unless a test names another
};

TEST_F(DialogTest, OpensWithTheListAndSavedLoginAndCancelEndsItWithoutSaving) {
    ASSERT_TRUE(m_store.save(u"saved-user", u"saved-pw"));
    const INT_PTR result = run([&](HWND dialog) {
        EXPECT_EQ(FileList(dialog), L"Files to be uploaded:\na.jpg\nb.png\n");
        EXPECT_EQ(Text(dialog, IDC_USERNAME), L"saved-user");
        EXPECT_EQ(Text(dialog, IDC_PASSWORD), L"saved-pw");
        EXPECT_EQ(::IsDlgButtonChecked(dialog, IDC_SAVE_LOGIN), static_cast<UINT>(BST_CHECKED));
        EXPECT_EQ(Text(dialog, IDC_STATUS), L"");
        EXPECT_TRUE(Idle(dialog));
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(dialog, nullptr), &gui);
        EXPECT_EQ(gui.hwndFocus, ::GetDlgItem(dialog, IDOK));

        // Every control writes in a bold copy of the dialog's font.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto dialogFont = reinterpret_cast<HFONT>(::SendMessageW(dialog, WM_GETFONT, 0, 0));
        for (HWND child = ::GetWindow(dialog, GW_CHILD); child != nullptr;
             child = ::GetWindow(child, GW_HWNDNEXT)) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            const auto font = reinterpret_cast<HFONT>(::SendMessageW(child, WM_GETFONT, 0, 0));
            LOGFONTW description{};
            ::GetObjectW(font, sizeof description, &description);
            EXPECT_NE(font, dialogFont);
            EXPECT_EQ(description.lfWeight, FW_BOLD);
        }

        Type(dialog, IDC_USERNAME, L"not-saved");
        Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_store.load(), (SavedLogin{u"saved-user", u"saved-pw"}));
    EXPECT_EQ(m_server.connections(), 0U);
}

TEST_F(DialogTest, UploadSavesTheLoginSendsEveryFileAndEndsWithOk) {
    // The first reply waits for the test, so the box is typed into while the run goes on.
    m_server.setBehaviour(Behaviour{.holdReply = true});
    const INT_PTR result = run([&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"alice");
        Type(dialog, IDC_PASSWORD, L"pw");
        Click(dialog, IDOK);
        EXPECT_TRUE(m_server.waitForHeldReply(20s));
        EXPECT_EQ(m_server.connections(), 1U);
        EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(dialog, IDOK)));
        EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(dialog, IDC_PROGRESS)));
        Type(dialog, IDC_USERNAME, L"typed during the run");
        m_server.releaseReply();
        EXPECT_TRUE(
            test::WaitUntil([&] { return Text(dialog, IDC_STATUS) == L"Uploading b.png"; }));
        EXPECT_EQ(Text(dialog, IDC_USERNAME), L"alice"); // replaced when the next file began
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_store.load(), (SavedLogin{u"alice", u"pw"}));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].find("filename=\"a.jpg\""), std::string::npos);
    EXPECT_NE(requests[1].find("filename=\"b.png\""), std::string::npos);
    EXPECT_NE(requests[1].find("\r\n\r\nalice\r\n"), std::string::npos);
}

const std::string Rejected = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR";

TEST_F(DialogTest, AFailureReturnsToIdleAndTheNextRunSendsOnlyWhatWasNotTaken) {
    m_server.setScript({Behaviour{}, Behaviour{.reply = Rejected}});
    const INT_PTR result = run([&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"bob");
        ::CheckDlgButton(dialog, IDC_SAVE_LOGIN, BST_UNCHECKED);
        Click(dialog, IDOK);
        EXPECT_EQ(CloseMessage(), L"Invalid username or password");
        EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));
        // After the message, the status line says which file was not uploaded, and why.
        EXPECT_EQ(Text(dialog, IDC_STATUS),
                  L"b.png was not uploaded: the server rejected the login (1 of 2 already "
                  L"uploaded)");

        m_server.setScript({Behaviour{}});
        Click(dialog, IDOK);
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
        EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, IDC_PROGRESS), PBM_GETRANGE, FALSE, 0), 11);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_store.load(), SavedLogin{}); // the box was cleared
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_NE(requests[2].find("filename=\"b.png\""), std::string::npos);
    EXPECT_EQ(m_server.storedCount("a.jpg"), 1);
    EXPECT_EQ(m_server.storedCount("b.png"), 1);
}

// A picture that may already be stored goes again only when the user says so.
TEST_F(DialogTest, UploadAsksBeforeItSendsAPictureThatMayBeStored) {
    m_server.setScript({Behaviour{}, Behaviour{.action = Behaviour::Action::CloseSilently}});
    const INT_PTR result = run([&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"dave");
        Click(dialog, IDOK);
        const std::wstring uncertain =
            L"b.png was sent whole, but no answer came, so it may have been stored (1 of 2 "
            L"already uploaded)";
        EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));
        EXPECT_TRUE(test::WaitUntil([&] { return Text(dialog, IDC_STATUS) == uncertain; }))
            << ToUtf8(Text(dialog, IDC_STATUS));
        EXPECT_EQ(m_server.connections(), 2U); // never retried

        m_server.setScript({Behaviour{}});
        Click(dialog, IDOK);
        EXPECT_EQ(AnswerQuestion(IDNO), L"1 picture may already be stored. Send it again?");
        EXPECT_TRUE(Handled(dialog));
        EXPECT_TRUE(Idle(dialog));
        EXPECT_EQ(Text(dialog, IDC_STATUS),
                  L"1 picture that may already be stored was left out (1 of 2 already uploaded)");
        EXPECT_EQ(m_server.connections(), 2U);

        Click(dialog, IDOK);
        EXPECT_EQ(AnswerQuestion(IDYES), L"1 picture may already be stored. Send it again?");
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_server.connections(), 3U);
    EXPECT_EQ(m_server.storedCount("a.jpg"), 1);
    EXPECT_EQ(m_server.storedCount("b.png"), 2); // as the user chose
}

TEST_F(DialogTest, EachWaitBeforeATryIsShownAndCancelEndsIt) {
    // Every try of the first file is broken off while it is sent.
    m_server.setBehaviour(
        Behaviour{.action = Behaviour::Action::ResetEarly, .resetAfterBytes = 1000});
    m_pacing.hold();
    const INT_PTR result = run([&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"dave");
        Click(dialog, IDOK);
        const std::wstring waiting =
            L"Retrying a.jpg in 1 s: the connection broke off (attempt 2 of 4)";
        EXPECT_TRUE(test::WaitUntil([&] { return Text(dialog, IDC_STATUS) == waiting; }))
            << ToUtf8(Text(dialog, IDC_STATUS));
        EXPECT_TRUE(m_pacing.waiting());
        // The next try's ten steps start again from the file's base.
        EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, IDC_PROGRESS), PBM_GETPOS, 0, 0), 0);
        Click(dialog, IDCANCEL);
        EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));
        EXPECT_EQ(Text(dialog, IDC_STATUS),
                  L"a.jpg was not uploaded: the connection broke off (0 of 2 already uploaded)");
        EXPECT_EQ(MessageBoxWindow(), nullptr);
        Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_pacing.waits(), 1);
    EXPECT_EQ(m_server.connections(), 1U);
}

// A grace long enough that a slow machine cannot outlast it.
void LongGrace(CTrelvoUIDlg& dialog) {
    RunOptions options = dialog.runOptions();
    options.transfer.cancelGrace = 20s;
    dialog.setRunOptions(options);
}

TEST_F(DialogTest, CancelWhileTheReplyIsAwaitedEndsWithUploadAborted) {
    m_server.setBehaviour(Behaviour{.holdReply = true});
    const INT_PTR result = run(commandLine(), LongGrace, [&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"dave");
        Click(dialog, IDOK);
        // The whole first request is out; its reply waits until the dialog has taken the Cancel.
        EXPECT_TRUE(m_server.waitForHeldReply(20s));
        Click(dialog, IDCANCEL);
        Click(dialog, IDCANCEL); // a second press changes nothing
        EXPECT_TRUE(test::WaitUntil([&] {
            return Text(dialog, IDC_STATUS) ==
                   L"Cancelling: waiting up to 20 s for the server's answer to a.jpg";
        })) << ToUtf8(Text(dialog, IDC_STATUS));
        m_server.releaseReply();
        EXPECT_EQ(CloseMessage(), L"Upload aborted.");
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_server.connections(), 1U);
}

// Without an answer within the grace, the file may have been stored: the
// dialog goes idle and says so, never that it was not uploaded.
TEST_F(DialogTest, CancelWithoutAnAnswerInTheGraceLeavesTheFileMaybeStored) {
    m_server.setBehaviour(Behaviour{.action = Behaviour::Action::NeverReply});
    const auto shortGrace = [](CTrelvoUIDlg& dialog) {
        RunOptions options = dialog.runOptions();
        options.transfer.cancelGrace = 200ms;
        dialog.setRunOptions(options);
    };
    const INT_PTR result = run(commandLine(), shortGrace, [&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"dave");
        Click(dialog, IDOK);
        EXPECT_TRUE(m_server.waitForRequests(
            [](const std::vector<std::string>& requests) {
                return !requests.empty() && requests[0].ends_with("--\r\n\r\n");
            },
            20s));
        Click(dialog, IDCANCEL);
        const std::wstring status = L"a.jpg was sent whole, but no answer came, so it may have "
                                    L"been stored (0 of 2 already uploaded)";
        EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));
        EXPECT_TRUE(test::WaitUntil([&] { return Text(dialog, IDC_STATUS) == status; }))
            << ToUtf8(Text(dialog, IDC_STATUS));
        EXPECT_EQ(MessageBoxWindow(), nullptr);
        Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_server.connections(), 1U);
}

// Drops `paths` on the dialog as Explorer does: a DROPFILES block of wide,
// NUL-separated names that the receiver frees with DragFinish.
void DropFiles(HWND dialog, const std::vector<std::wstring>& paths) {
    std::wstring names;
    for (const auto& path : paths) {
        names += path;
        names += L'\0';
    }
    names += L'\0';
    const std::size_t size = sizeof(DROPFILES) + names.size() * sizeof(wchar_t);
    const HGLOBAL block = ::GlobalAlloc(GHND, size);
    ASSERT_NE(block, nullptr);
    auto* header = static_cast<DROPFILES*>(::GlobalLock(block));
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    std::memcpy(header + 1, names.data(), names.size() * sizeof(wchar_t));
    ::GlobalUnlock(block);
    ::PostMessageW(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(block), 0);
}

std::wstring Wide(const std::string& path) {
    return std::filesystem::path(path).wstring();
}

// Files dropped while idle go after the ones there, named as the command
// line's are; a drop with anything but files in it, or one during a run,
// changes nothing.
TEST_F(DialogTest, FilesDroppedWhileIdleAreAddedAndOthersAreRefused) {
    const std::string third = m_dir.write("C.JPG", "c");
    const std::string fourth = m_dir.write("d.GIF", "d");
    m_server.setBehaviour(Behaviour{.holdReply = true});
    const INT_PTR result = run([&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"typed before the drop");
        DropFiles(dialog, {Wide(third), Wide(fourth)});
        EXPECT_TRUE(Handled(dialog));
        EXPECT_EQ(FileList(dialog), L"Files to be uploaded:\na.jpg\nb.png\nc.jpg\nd.gif\n");
        EXPECT_EQ(Text(dialog, IDC_USERNAME), L"typed before the drop");

        // A folder among the files refuses the whole drop.
        DropFiles(dialog, {Wide(third), Wide(m_dir.path())});
        EXPECT_TRUE(Handled(dialog));
        EXPECT_EQ(FileList(dialog), L"Files to be uploaded:\na.jpg\nb.png\nc.jpg\nd.gif\n");

        Click(dialog, IDOK);
        EXPECT_TRUE(m_server.waitForHeldReply(20s));
        DropFiles(dialog, {Wide(third)});
        EXPECT_TRUE(Handled(dialog));
        EXPECT_EQ(FileList(dialog), L"Files to be uploaded:\na.jpg: uploading\nb.png: to be "
                                    L"uploaded\nc.jpg: to be uploaded\nd.gif: to be uploaded\n");
        m_server.releaseReply();
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
    });
    EXPECT_EQ(result, IDOK);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_NE(requests[2].find("filename=\"c.jpg\""), std::string::npos);
    EXPECT_NE(requests[3].find("filename=\"d.gif\""), std::string::npos);
}

// A list longer than the space for it scrolls, and every name stays in it,
// also where the user scrolled to when the list changes; a short one has no
// scroll bar, as the list on the picture never had.
TEST_F(DialogTest, ALongListScrollsAndHoldsEveryName) {
    std::wstring commandLine = L"TrelvoUI.exe";
    std::wstring expected = L"Files to be uploaded:\n";
    for (int i = 1; i <= 30; ++i) {
        const std::wstring name = L"picture-" + std::to_wstring(i) + L".jpg";
        commandLine +=
            L" \"" + std::filesystem::path(m_dir.path()).wstring() + L"\\" + name + L"\"";
        expected += name + L"\n";
    }
    run(commandLine, {}, [&](HWND dialog) {
        const HWND list = ::GetDlgItem(dialog, IDC_FILE_LIST);
        EXPECT_EQ(FileList(dialog), expected);
        ASSERT_TRUE(HasScrollBar(list));
        EXPECT_EQ(::SendMessageW(list, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
        ::SendMessageW(list, WM_VSCROLL, SB_BOTTOM, 0);
        const LRESULT scrolledTo = ::SendMessageW(list, EM_GETFIRSTVISIBLELINE, 0, 0);
        EXPECT_GT(scrolledTo, 10);
        DropFiles(dialog, {Wide(m_first)});
        EXPECT_TRUE(Handled(dialog));
        EXPECT_EQ(FileList(dialog), expected + L"a.jpg\n");
        EXPECT_EQ(::SendMessageW(list, EM_GETFIRSTVISIBLELINE, 0, 0), scrolledTo);
        // It is still no tab stop: the tab order stays as it was.
        EXPECT_EQ(::GetWindowLongW(list, GWL_STYLE) & WS_TABSTOP, 0);
        Click(dialog, IDCANCEL);
    });
    run([&](HWND dialog) {
        EXPECT_FALSE(HasScrollBar(::GetDlgItem(dialog, IDC_FILE_LIST)));
        Click(dialog, IDCANCEL);
    });
}

// The window that has the keyboard focus on the dialog's thread.
HWND FocusOf(HWND dialog) {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    ::GetGUIThreadInfo(::GetWindowThreadProcessId(dialog, nullptr), &gui);
    return gui.hwndFocus;
}

// A key as the keyboard gives it, through the dialog's own message loop.
void PressKey(HWND window, WPARAM key) {
    ::PostMessageW(window, WM_KEYDOWN, key, 1);
    // Once, after being down (bit 30), now going up (bit 31): the bits of a
    // 32-bit word, whatever the width of LPARAM.
    constexpr DWORD keyUp = 0xC0000001;
    ::PostMessageW(window, WM_KEYUP, key, static_cast<LPARAM>(keyUp));
}

TEST_F(DialogTest, EscapeDuringARunStartedFromTheFocusedUploadAsksToStop) {
    m_server.setBehaviour(Behaviour{.holdReply = true});
    const INT_PTR result = run([&](HWND dialog) {
        ASSERT_EQ(FocusOf(dialog), ::GetDlgItem(dialog, IDOK));
        Type(dialog, IDC_USERNAME, L"dave");
        PressKey(FocusOf(dialog), VK_RETURN);
        // The whole first request is out; its reply waits until the dialog has taken the keys.
        EXPECT_TRUE(m_server.waitForHeldReply(20s));
        // The focus went on to a control that stays enabled, not onto Cancel:
        // Enter there changes nothing, Escape asks the run to stop.
        const HWND focus = FocusOf(dialog);
        ASSERT_NE(focus, nullptr) << "the focus was lost with the disabled Upload";
        EXPECT_NE(focus, ::GetDlgItem(dialog, IDCANCEL));
        PressKey(focus, VK_RETURN);
        PressKey(focus, VK_ESCAPE);
        EXPECT_TRUE(Handled(dialog));
        m_server.releaseReply();
        EXPECT_EQ(CloseMessage(), L"Upload aborted.");
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_server.connections(), 1U);
}

TEST_F(DialogTest, AfterAFailureTheFocusIsBackOnUpload) {
    m_server.setBehaviour(
        Behaviour{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR"});
    const INT_PTR result = run([&](HWND dialog) {
        ::CheckDlgButton(dialog, IDC_SAVE_LOGIN, BST_UNCHECKED);
        Type(dialog, IDC_USERNAME, L"dave");
        PressKey(FocusOf(dialog), VK_RETURN);
        EXPECT_EQ(CloseMessage(), L"Invalid username or password");
        EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));
        EXPECT_TRUE(test::WaitUntil([&] { return FocusOf(dialog) == ::GetDlgItem(dialog, IDOK); }));
        Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_server.connections(), 1U);
}

// The failure end leaves what the run said of the failure on the status
// line: going idle must not write over it.
TEST_F(DialogTest, AFailedRunSaysWhichFileAndWhy) {
    struct Case {
        const char* fault;
        std::wstring status;
        std::wstring message;
    };
    const Case cases[] = {
        {"no server", L"a.jpg was not uploaded: no connection to the server", {}},
        {"reset", L"a.jpg was sent whole, but no answer came, so it may have been stored", {}},
        {"no answer", L"a.jpg was sent whole, but no answer came, so it may have been stored", {}},
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
         L"a.jpg was not uploaded: the server answered with an error (HTTP 503)",
         {}},
        {"HTTP/1.1 302 Found\r\nLocation: http://portal/\r\nContent-Length: 0\r\n\r\n",
         L"a.jpg was not uploaded: the server sent it elsewhere instead of taking it (HTTP 302)",
         {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR",
         L"a.jpg was not uploaded: the server rejected the login", L"Invalid username or password"},
        // The login back-off: the usual message, the wait beside it, no retry.
        {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 40\r\nContent-Length: 15\r\n\r\n"
         "TGERROR PROCESS",
         L"a.jpg was not uploaded: the server could not process it; the server asks to wait 40 s "
         L"(too many failed logins)",
         L"There was an error processing your request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string_view fault = c.fault;
        Behaviour behaviour;
        m_endpoint.reset();
        if (fault == "no server") {
            m_endpoint = LoopbackServer().uploadEndpoint(); // closed again at once
        } else if (fault == "reset") {
            behaviour.action = Behaviour::Action::Reset;
        } else if (fault == "no answer") {
            behaviour.action = Behaviour::Action::NeverReply;
        } else {
            behaviour.reply = c.fault;
        }
        m_server.setBehaviour(behaviour);
        std::wstring status = c.status;
        if (fault == "no server") {
            // A connection that failed also names the address it tried.
            const std::string& tried = m_endpoint->authority;
            status += L" (tried " + std::wstring(tried.begin(), tried.end()) + L")";
        }
        status += L" (0 of 2 already uploaded)";
        TransferTimeouts shortWait;
        shortWait.reply = 300ms;
        const auto prepare = [&](CTrelvoUIDlg& dialog) { dialog.setTransferTimeouts(shortWait); };
        const INT_PTR result = run(commandLine(), prepare, [&](HWND dialog) {
            ::CheckDlgButton(dialog, IDC_SAVE_LOGIN, BST_UNCHECKED);
            Type(dialog, IDC_USERNAME, L"dave");
            Click(dialog, IDOK);
            if (!c.message.empty()) {
                EXPECT_EQ(CloseMessage(), c.message);
            }
            // The status line changes before the run goes idle: both are waited for.
            EXPECT_TRUE(test::WaitUntil([&] { return Text(dialog, IDC_STATUS) == status; }))
                << "status: " << ToUtf8(Text(dialog, IDC_STATUS));
            EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));
            EXPECT_TRUE(Handled(dialog));
            EXPECT_EQ(Text(dialog, IDC_STATUS), status);
            EXPECT_EQ(MessageBoxWindow(), nullptr);
            Click(dialog, IDCANCEL);
        });
        EXPECT_EQ(result, IDCANCEL);
    }
}

// The list tells each file's end in words once a run has reached any: the
// one the server refused and why, the ones it took, the ones never tried.
TEST_F(DialogTest, AfterAFailureTheListSaysWhatBecameOfEachFile) {
    const std::string third = m_dir.write("c.jpg", "c");
    m_server.setScript(
        {Behaviour{}, test::Replying("HTTP/1.1 500 Internal Server Error\r\nContent-Length: "
                                     "0\r\n\r\n")});
    const INT_PTR result = run(commandLine() + L" \"" + Wide(third) + L"\"", {}, [&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"grace");
        Click(dialog, IDOK);
        const std::wstring failed =
            L"Files to be uploaded:\n"
            L"a.jpg: uploaded\n"
            L"b.png: not uploaded: the server answered with an error (HTTP 500)\n"
            L"c.jpg: to be uploaded\n";
        EXPECT_TRUE(test::WaitUntil([&] { return FileList(dialog) == failed; }))
            << ToUtf8(FileList(dialog));
        EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));

        // The next run takes the rest, and the list says so before the
        // message ends the dialog.
        m_server.setScript({Behaviour{}});
        Click(dialog, IDOK);
        EXPECT_TRUE(test::WaitUntil([] { return MessageBoxWindow() != nullptr; }));
        EXPECT_EQ(FileList(dialog),
                  L"Files to be uploaded:\na.jpg: uploaded\nb.png: uploaded\nc.jpg: uploaded\n");
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_server.storedCount("a.jpg"), 1);
    EXPECT_EQ(m_server.storedCount("b.png"), 1);
    EXPECT_EQ(m_server.storedCount("c.jpg"), 1);
}

// Upload opens every file it would send before it sends any: with one
// missing, nothing goes and the list and the status line name it; once the
// file is there, the next Upload sends the whole list.
TEST_F(DialogTest, UploadSendsNothingWhileAFileOfTheListCannotBeSent) {
    const std::string gone = (std::filesystem::path(m_dir.path()) / "gone.png").string();
    CTrelvoUIDlg* shown = nullptr;
    const auto keep = [&](CTrelvoUIDlg& dialog) { shown = &dialog; };
    const std::wstring commandLine =
        L"TrelvoUI.exe \"" + Wide(m_first) + L"\" \"" + Wide(gone) + L"\"";
    const INT_PTR result = run(commandLine, keep, [&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"heidi");
        Click(dialog, IDOK);
        EXPECT_TRUE(Handled(dialog));
        EXPECT_TRUE(Idle(dialog));
        const StatusText status{"gone.png: the file was not found (1 of 2 files cannot be sent)",
                                "gone.png: the file was not found"};
        EXPECT_EQ(Text(dialog, IDC_STATUS), FromUtf8(status.whole));
        CheckStatusShown(dialog, *shown, status);
        EXPECT_EQ(FileList(dialog), L"Files to be uploaded:\na.jpg: to be uploaded\n"
                                    L"gone.png: cannot be sent: the file was not found\n");
        EXPECT_EQ(m_server.connections(), 0U);

        m_dir.write("gone.png", std::string(2000, 'g'));
        Click(dialog, IDOK);
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
    });
    EXPECT_EQ(result, IDOK);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].find("filename=\"a.jpg\""), std::string::npos);
    EXPECT_NE(requests[1].find("filename=\"gone.png\""), std::string::npos);
}

// A run over nothing would report success for nothing: Upload asks for the
// files, before the login is saved, so a cancel leaves everything as it was.
TEST_F(DialogTest, AnEmptyListAsksForTheFilesAndACancelLeavesItIdleWithNothingSaved) {
    std::atomic<int> asked{0};
    std::atomic<bool> savedBeforeAsked{false};
    const auto prepare = [&](CTrelvoUIDlg& dialog) {
        dialog.setFileChooser([&](HWND owner) {
            EXPECT_NE(owner, nullptr);
            savedBeforeAsked = savedBeforeAsked || !m_store.load().userName.empty();
            // The first time the user cancels, the second time two files are chosen.
            return ++asked == 1 ? std::vector<std::filesystem::path>{}
                                : std::vector<std::filesystem::path>{m_first, m_second};
        });
    };
    const INT_PTR result = run(L"TrelvoUI.exe", prepare, [&](HWND dialog) {
        EXPECT_EQ(FileList(dialog), L"Files to be uploaded:\n");
        Type(dialog, IDC_USERNAME, L"carol");
        Click(dialog, IDOK);
        EXPECT_TRUE(Handled(dialog));
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(Idle(dialog));
        EXPECT_EQ(Text(dialog, IDC_STATUS), L"");
        EXPECT_EQ(MessageBoxWindow(), nullptr);
        EXPECT_EQ(m_server.connections(), 0U);
        EXPECT_FALSE(savedBeforeAsked);
        EXPECT_EQ(m_store.load(), SavedLogin{});

        Click(dialog, IDOK);
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
        EXPECT_EQ(FileList(dialog), L"Files to be uploaded:\na.jpg: uploaded\nb.png: uploaded\n");
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(m_store.load(), (SavedLogin{u"carol", u""}));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].find("filename=\"a.jpg\""), std::string::npos);
}

// A window that goes while the worker waits for the server: the dialog's
// end releases the worker and waits for it, serving what it still sends.
HWND g_closing = nullptr;
const std::function<void()> EndNow = [] { ::EndDialog(g_closing, IDCANCEL); };

TEST_F(DialogTest, TheWindowGoingDuringARunStopsTheWorkerAndWaitsForIt) {
    m_server.setBehaviour(Behaviour{.holdReply = true});
    std::thread releaser;
    const INT_PTR result = run([&](HWND dialog) {
        Type(dialog, IDC_USERNAME, L"dave");
        Click(dialog, IDOK);
        ASSERT_TRUE(m_server.waitForHeldReply(20s));
        g_closing = dialog;
        ::PostMessageW(dialog, WM_TRELVO_CALL, 0, reinterpret_cast<LPARAM>(&EndNow));
        ASSERT_TRUE(test::WaitUntil([&] { return !::IsWindow(dialog); }));
        // The reply comes while the dialog's end waits for the worker.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(200ms);
            m_server.releaseReply();
        });
    });
    // Only once the dialog object is gone did this return.
    EXPECT_EQ(result, IDCANCEL);
    releaser.join();
    EXPECT_EQ(MessageBoxWindow(), nullptr);
    // The abort request stopped the run after its first file.
    EXPECT_EQ(m_server.connections(), 1U);
}

// The store refuses the write, as HKEY_LOCAL_MACHINE does a user who is not
// an administrator. The first accepted file tries the save and the upload
// goes on; the status line tells of it once the run is over, and only once
// in this start; the box's tooltip keeps saying it.
TEST_F(DialogTest, ALoginThatCannotBeSavedIsSaidAfterTheRunAndStaysOnTheBox) {
    ASSERT_TRUE(m_store.save(u"admin-saved", u"pw"));
    const auto setSecurity = [&](const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        HKEY key = nullptr;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, WRITE_DAC | KEY_WOW64_32KEY,
                                  &key),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
        ::RegCloseKey(key);
        ::LocalFree(descriptor);
    };
    setSecurity(L"D:P(A;;KR;;;WD)");
    m_server.setScript({Behaviour{}, Behaviour{.reply = Rejected}});
    CTrelvoUIDlg* shown = nullptr;
    const auto keep = [&](CTrelvoUIDlg& dialog) { shown = &dialog; };
    const std::string note = LoginNotSavedStatus(LoginSaveFailure::NeedsRights);
    const INT_PTR result = run(commandLine(), keep, [&](HWND dialog) {
        const HWND box = ::GetDlgItem(dialog, IDC_SAVE_LOGIN);
        EXPECT_EQ(ToolTipText(dialog, box), L"");
        Type(dialog, IDC_USERNAME, L"mallory");
        Click(dialog, IDOK);
        EXPECT_EQ(CloseMessage(), L"Invalid username or password");
        EXPECT_TRUE(test::WaitUntil([&] { return Idle(dialog); }));
        const std::string failure = "b.png was not uploaded: the server rejected the login";
        const StatusText status{failure + " (1 of 2 already uploaded). " + note, failure};
        EXPECT_TRUE(Handled(dialog));
        EXPECT_EQ(Text(dialog, IDC_STATUS), FromUtf8(status.whole));
        CheckStatusShown(dialog, *shown, status);
        EXPECT_EQ(ToolTipText(dialog, box), FromUtf8(note));
        if (KeepsAccessibleDescriptions()) {
            EXPECT_EQ(AccessibleOf(box).description, FromUtf8(note));
        }

        // b.png again: its save fails again, unsaid.
        m_server.setScript({Behaviour{}});
        Click(dialog, IDOK);
        // The message ends the dialog once it is closed.
        EXPECT_TRUE(test::WaitUntil([] { return MessageBoxWindow() != nullptr; }));
        EXPECT_EQ(Text(dialog, IDC_STATUS), L"Uploading b.png");
        EXPECT_EQ(ToolTipText(dialog, box), FromUtf8(note));
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
    });
    setSecurity(L"D:P(A;;KA;;;WD)");
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_server.storedCount("a.jpg"), 1);
    EXPECT_EQ(m_server.storedCount("b.png"), 1);
    EXPECT_EQ(m_store.load(), (SavedLogin{u"admin-saved", u"pw"}));
}

// The server would refuse the whole first file only once it had been sent.
TEST_F(DialogTest, UploadWithAnEmptyUserNameSendsNothingAndAsksForIt) {
    const INT_PTR result = run([&](HWND dialog) {
        Click(dialog, IDOK);
        EXPECT_TRUE(Handled(dialog));
        // No run began: it would have disabled Upload before the click returned.
        EXPECT_TRUE(Idle(dialog));
        EXPECT_EQ(Text(dialog, IDC_STATUS), L"Type your user name first");
        EXPECT_EQ(FocusOf(dialog), ::GetDlgItem(dialog, IDC_USERNAME));
        EXPECT_EQ(m_server.connections(), 0U);

        Type(dialog, IDC_USERNAME, L"erin");
        Click(dialog, IDOK);
        EXPECT_EQ(CloseMessage(), L"Upload complete.");
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_server.connections(), 2U);
}

// Alt and a label's letter put the focus in the edit beneath the label, from
// anywhere; the box's letter ticks it, as a click does. The Tab order is the
// template's, from Upload, where the focus starts.
TEST_F(DialogTest, TheMnemonicsReachTheirControlsAndTheTabOrderStays) {
    run([&](HWND dialog) {
        struct Case {
            wchar_t letter;
            int id;
        };
        for (const auto [letter, id] :
             {Case{L'u', IDC_USERNAME}, Case{L'p', IDC_PASSWORD}, Case{L'u', IDC_USERNAME}}) {
            PressAlt(FocusOf(dialog), letter);
            EXPECT_TRUE(Handled(dialog));
            EXPECT_EQ(FocusOf(dialog), ::GetDlgItem(dialog, id)) << static_cast<char>(letter);
        }
        const UINT ticked = ::IsDlgButtonChecked(dialog, IDC_SAVE_LOGIN);
        PressAlt(FocusOf(dialog), L's');
        EXPECT_TRUE(Handled(dialog));
        EXPECT_NE(::IsDlgButtonChecked(dialog, IDC_SAVE_LOGIN), ticked);

        std::vector<int> order;
        HWND control = ::GetDlgItem(dialog, IDOK);
        for (int i = 0; i < 6; ++i) {
            control = ::GetNextDlgTabItem(dialog, control, FALSE);
            order.push_back(::GetDlgCtrlID(control));
        }
        EXPECT_EQ(order, (std::vector<int>{IDCANCEL, IDC_USERNAME, IDC_PASSWORD, IDC_SAVE_LOGIN,
                                           IDC_ACCOUNT_LINK, IDOK}));
        Click(dialog, IDCANCEL);
    });
}

// --- scale -------------------------------------------------------------------

// What a scaled dialog shows, as one run of this suite measured it.
struct Scaled {
    SIZE client{};
    SIZE upload{};
};

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The picture drawn for `dpi` or the nearest larger, with the dpi it was drawn at.
std::pair<HBITMAP, UINT> ReferencePicture(UINT dpi) {
    constexpr std::pair<UINT, int> Drawn[] = {{96, IDB_BACKGROUND},
                                              {120, IDB_BACKGROUND_125},
                                              {144, IDB_BACKGROUND_150},
                                              {192, IDB_BACKGROUND_200}};
    auto chosen = Drawn[std::size(Drawn) - 1];
    for (const auto& drawn : Drawn) {
        if (drawn.first >= dpi) {
            chosen = drawn;
            break;
        }
    }
    return {static_cast<HBITMAP>(::LoadImageW(::GetModuleHandleW(nullptr),
                                              MAKEINTRESOURCEW(chosen.second), IMAGE_BITMAP, 0, 0,
                                              LR_CREATEDIBSECTION)),
            chosen.first};
}

// Checks the dialog as it stands at `dpi`: the controls' font is the
// template's 9 points at that scale, and the background the dialog erases
// with is the picture drawn for the scale, from its scaled row 30, over the
// whole client area (a picture of another scale, or none, shows elsewhere as
// other colours or the plain dialog grey).
Scaled CheckScaledDialog(HWND dialog, UINT dpi) {
    Scaled measured;
    RECT client{};
    ::GetClientRect(dialog, &client);
    measured.client = {client.right, client.bottom};
    RECT upload{};
    ::GetWindowRect(::GetDlgItem(dialog, IDOK), &upload);
    measured.upload = {upload.right - upload.left, upload.bottom - upload.top};

    const HWND uploadButton = ::GetDlgItem(dialog, IDOK);
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(uploadButton, WM_GETFONT, 0, 0));
    LOGFONTW description{};
    ::GetObjectW(font, sizeof description, &description);
    EXPECT_EQ(description.lfHeight, -::MulDiv(9, static_cast<int>(dpi), 72)) << dpi << " dpi";
    EXPECT_EQ(description.lfWeight, FW_BOLD);

    // The title bar's and task bar's icons are the sizes the scale asks for.
    for (const auto& [kind, metric] : {std::pair{ICON_SMALL, SM_CXSMICON}, {ICON_BIG, SM_CXICON}}) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto icon = reinterpret_cast<HICON>(
            ::SendMessageW(dialog, WM_GETICON, static_cast<WPARAM>(kind), 0));
        ICONINFO info{};
        if (::GetIconInfo(icon, &info) == 0) {
            ADD_FAILURE() << "no icon of kind " << kind;
            continue;
        }
        BITMAP colour{};
        ::GetObjectW(info.hbmColor, sizeof colour, &colour);
        EXPECT_EQ(colour.bmWidth, ::GetSystemMetricsForDpi(metric, dpi)) << dpi << " dpi, " << kind;
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
    }

    const HDC screen = ::GetDC(nullptr);
    const HDC erased = ::CreateCompatibleDC(screen);
    const HBITMAP canvas = ::CreateCompatibleBitmap(screen, client.right, client.bottom);
    ::ReleaseDC(nullptr, screen);
    const HGDIOBJ keptCanvas = ::SelectObject(erased, canvas);
    ::SendMessageW(dialog, WM_ERASEBKGND, reinterpret_cast<WPARAM>(erased), 0);

    const auto [picture, drawnDpi] = ReferencePicture(dpi);
    const HDC reference = ::CreateCompatibleDC(erased);
    const HGDIOBJ keptPicture = ::SelectObject(reference, picture);
    // Drawn for another scale, it is scaled smoothly: close, not equal.
    const int tolerance = drawnDpi == dpi ? 0 : 24;
    const double factor = static_cast<double>(drawnDpi) / dpi;
    const int top = ::MulDiv(30, static_cast<int>(dpi), 96);
    int mismatches = 0;
    for (int i = 0; i <= 6; ++i) {
        for (int j = 0; j <= 4; ++j) {
            const int x = (client.right - 1) * i / 6;
            const int y = (client.bottom - 1) * j / 4;
            const COLORREF shown = ::GetPixel(erased, x, y);
            const COLORREF expected =
                ::GetPixel(reference, static_cast<int>(std::lround((x + 0.5) * factor - 0.5)),
                           static_cast<int>(std::lround((y + top + 0.5) * factor - 0.5)));
            const auto within = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
            if (!within(GetRValue(shown), GetRValue(expected)) ||
                !within(GetGValue(shown), GetGValue(expected)) ||
                !within(GetBValue(shown), GetBValue(expected))) {
                ++mismatches;
                ADD_FAILURE() << dpi << " dpi: at " << x << "," << y << " shown " << std::hex
                              << shown << ", the picture has " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    ::SelectObject(reference, keptPicture);
    ::DeleteDC(reference);
    ::DeleteObject(picture);
    ::SelectObject(erased, keptCanvas);
    ::DeleteObject(canvas);
    ::DeleteDC(erased);
    return measured;
}

// As Windows moves a window to a monitor of another scale: the size asked
// for, then the change with its rectangle.
void MoveToScale(HWND dialog, UINT dpi) {
    SIZE size{};
    EXPECT_NE(::SendMessageW(dialog, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&size)), 0);
    RECT frame{};
    ::GetWindowRect(dialog, &frame);
    const RECT suggested{frame.left, frame.top, frame.left + size.cx, frame.top + size.cy};
    ::SendMessageW(dialog, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                   reinterpret_cast<LPARAM>(&suggested));
    ::GetWindowRect(dialog, &frame);
    EXPECT_EQ(frame.right - frame.left, size.cx);
    EXPECT_EQ(frame.bottom - frame.top, size.cy);
}

// The status texts a run shows, as dialogmodel words them: the last one a
// presenter gave its display.
class LastStatus final : public RunDisplay {
public:
    void setProgressRange(int /*minimum*/, int /*maximum*/) override {}
    void setProgressPosition(int /*position*/) override {}
    void setStatus(const StatusText& text) override { status = text; }
    void showMessage(std::string_view /*text*/, std::string_view /*caption*/) override {}

    StatusText status;
};

struct StatusCase {
    std::string name;
    StatusText text;
    std::optional<bool> wholeAt100; // what the box shows at 100 %, where it is sure
    bool mayBeCut = false;          // its brief wording may lose its end
};

// The longest texts a run can give, and a short one.
std::vector<StatusCase> LongestStatusTexts() {
    const std::filesystem::path photo = "img_20260712_183045.jpg";
    const TransferOutcome noConnection{
        .kind = FileOutcome::NoConnection,
        .tried = "upload.example.com:80 at [2001:db8::1]:80, 192.0.2.1:80"};
    const std::filesystem::path files[] = {photo};
    // The third of 300 pictures failed at the end of a run over the rest.
    const auto failed = [&](const TransferOutcome& outcome, const std::string& note) {
        LastStatus display;
        RunPresenter presenter(display, ListShare{300, 3, 0});
        presenter.runStarted(files);
        presenter.fileStarted(0, photo, 1000);
        presenter.fileFinished(0, outcome);
        presenter.setEndNote(note);
        presenter.runFinished(RunEnd::Failed);
        return display.status;
    };
    LastStatus retrying;
    RunPresenter retries(retrying);
    retries.runStarted(files);
    retries.fileStarted(0, photo, 1000);
    retries.retryScheduled(0, RetryNotice{2, 4, 4s, noConnection});
    // A name with no space to break at, longer than a line.
    LastStatus uploading;
    RunPresenter uploads(uploading);
    uploads.fileStarted(0, "holiday_pictures_from_the_harbour_at_dusk_2026.jpeg", 1000);
    const std::string notSaved = LoginNotSavedStatus(LoginSaveFailure::NeedsRights);
    std::vector<StatusCase> cases{
        {"the addresses tried", failed(noConnection, {}), false},
        {"the login not saved after a failure",
         failed(TransferOutcome{.kind = FileOutcome::LoginRejected}, notSaved), false},
        {"the login not saved", {notSaved, {}}, true},
        {"a retry", retrying.status, std::nullopt},
        {"a file that may be stored",
         failed(TransferOutcome{.kind = FileOutcome::MayHaveBeenStored}, {}), std::nullopt},
        {"a name longer than a line", uploading.status, std::nullopt, true},
    };
    // Every other way a file can end, alone and with the note after it.
    for (const TransferOutcome& outcome : test::EveryFailure()) {
        const std::string kind(to_string(outcome.kind));
        cases.push_back({"failed: " + kind, failed(outcome, {}), std::nullopt});
        cases.push_back(
            {"failed, login not saved: " + kind, failed(outcome, notSaved), std::nullopt});
    }
    return cases;
}

// Each text either fits whole or shows briefly with the whole in its tooltip,
// at every scale the dialog is moved to; assistive tools hear the whole.
TEST_F(DialogTest, EveryStatusTextShowsWithinItsBoxAtEveryScale) {
    const std::vector<StatusCase> cases = LongestStatusTexts();
    ASSERT_NE(cases[0].text.whole.find("[2001:db8::1]:80"), std::string::npos);
    ASSERT_NE(cases[0].text.whole.find("(3 of 300 already uploaded)"), std::string::npos);
    CTrelvoUIDlg* shown = nullptr;
    const auto keep = [&](CTrelvoUIDlg& dialog) { shown = &dialog; };
    run(commandLine(), keep, [&](HWND dialog) {
        for (const UINT dpi : {96U, 120U, 144U, 192U}) {
            if (dpi != 96) {
                MoveToScale(dialog, dpi);
            }
            for (const StatusCase& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(dpi) +
                             " dpi: " + c.text.whole);
                OnDialogThread(dialog, [&] { shown->showStatus(c.text); });
                const bool whole = CheckStatusShown(dialog, *shown, c.text);
                if (dpi == 96 && c.wholeAt100) {
                    EXPECT_EQ(whole, *c.wholeAt100);
                }
                if (!c.mayBeCut) {
                    StatusFit fit;
                    OnDialogThread(dialog, [&] { fit = shown->statusShown(); });
                    EXPECT_FALSE(fit.lines.back().ends_with(L"\u2026")) << "the brief wording cut";
                }
            }
        }
        Click(dialog, IDCANCEL);
    });
}

// One scale's run, started by the test below in a process of its own: Wine
// takes a program's dpi from the registry when the program starts. With
// TRELVO_TEST_DPI_CHANGE it then moves the dialog to a monitor of that scale,
// as Windows does: the size asked for, then the change with its rectangle.
TEST_F(DialogTest, DISABLED_ScaledRun) {
    const std::string report = Environment("TRELVO_TEST_DPI_REPORT");
    ASSERT_FALSE(report.empty()) << "started by DialogScale.*";
    const auto startDpi = static_cast<UINT>(std::stoul(Environment("TRELVO_TEST_DPI")));
    const std::string change = Environment("TRELVO_TEST_DPI_CHANGE");
    Scaled measured;
    run([&](HWND dialog) {
        const HDC screen = ::GetDC(nullptr);
        EXPECT_EQ(static_cast<UINT>(::GetDeviceCaps(screen, LOGPIXELSX)), startDpi);
        ::ReleaseDC(nullptr, screen);
        UINT dpi = startDpi;
        if (!change.empty()) {
            dpi = static_cast<UINT>(std::stoul(change));
            MoveToScale(dialog, dpi);
        }
        measured = CheckScaledDialog(dialog, dpi);
        Click(dialog, IDCANCEL);
    });
    std::ofstream(report) << measured.client.cx << ' ' << measured.client.cy << ' '
                          << measured.upload.cx << ' ' << measured.upload.cy << '\n';
}

// The prefix's own dpi while a run starts, put back after it.
class PrefixDpi {
public:
    explicit PrefixDpi(DWORD dpi) {
        DWORD size = sizeof m_saved;
        m_had = ::RegGetValueW(HKEY_CURRENT_USER, Key, L"LogPixels", RRF_RT_REG_DWORD, nullptr,
                               &m_saved, &size) == ERROR_SUCCESS;
        ::RegSetKeyValueW(HKEY_CURRENT_USER, Key, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
    }
    ~PrefixDpi() {
        if (m_had) {
            ::RegSetKeyValueW(HKEY_CURRENT_USER, Key, L"LogPixels", REG_DWORD, &m_saved,
                              sizeof m_saved);
        } else {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, Key, L"LogPixels");
        }
    }
    PrefixDpi(const PrefixDpi&) = delete;
    PrefixDpi& operator=(const PrefixDpi&) = delete;

private:
    static constexpr const wchar_t* Key = L"Control Panel\\Desktop";
    DWORD m_saved = 0;
    bool m_had = false;
};

// Runs DISABLED_ScaledRun in a new process at `dpi`, changed to `change`
// unless 0, and returns what it measured.
std::optional<Scaled> ScaledRun(UINT dpi, UINT change, const std::filesystem::path& report) {
    const PrefixDpi prefixDpi(dpi);
    ::SetEnvironmentVariableW(L"TRELVO_TEST_DPI", std::to_wstring(dpi).c_str());
    ::SetEnvironmentVariableW(L"TRELVO_TEST_DPI_CHANGE",
                              change != 0 ? std::to_wstring(change).c_str() : nullptr);
    ::SetEnvironmentVariableW(L"TRELVO_TEST_DPI_REPORT", report.c_str());
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
    std::wstring commandLine = L"\"" + self +
                               L"\" --gtest_also_run_disabled_tests "
                               L"--gtest_filter=DialogTest.DISABLED_ScaledRun";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &process) == 0) {
        ADD_FAILURE() << "could not start the run at " << dpi << " dpi";
        return std::nullopt;
    }
    ::WaitForSingleObject(process.hProcess, 60'000);
    DWORD exitCode = 1;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, 0U) << "the run at " << dpi << " dpi failed (its output is above)";
    Scaled measured;
    if (!(std::ifstream(report) >> measured.client.cx >> measured.client.cy >> measured.upload.cx >>
          measured.upload.cy)) {
        return std::nullopt;
    }
    return measured;
}

// At 150 %, 175 % and 200 %, opened there or moved there from 100 %, the
// dialog and its controls are that much larger than at 100 % (as near as the
// font's whole pixels allow), in the template's font at that scale, over the
// picture drawn for the scale. Wine takes the scale from the prefix, which
// only it lets a program change for the programs it starts next.
TEST(DialogScale, TheDialogItsFontAndItsPictureFollowTheScale) {
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
        GTEST_SKIP() << "Windows reads the scale when the user signs in";
    }
    if (!HasDisplay()) {
        GTEST_SKIP() << "no display for Wine: run under Xvfb (scripts/test-windows does)";
    }
    const test::TempDir dir;
    const auto report = std::filesystem::path(dir.path()) / "scaled.txt";
    const std::optional<Scaled> unscaled = ScaledRun(96, 0, report);
    ASSERT_TRUE(unscaled);
    struct Case {
        UINT dpi;
        UINT change;
    };
    for (const auto [dpi, change] : {Case{144, 0}, Case{168, 0}, Case{192, 0}, Case{96, 192}}) {
        const std::optional<Scaled> scaled = ScaledRun(dpi, change, report);
        ASSERT_TRUE(scaled) << dpi << " dpi";
        const UINT shown = change != 0 ? change : dpi;
        // Dialog units follow the font's average character width in whole
        // pixels, which does not grow quite in step: Verdana 9 points is 8
        // pixels wide at 100 %, 13 at 150 %.
        const auto expect = [shown](LONG at96, LONG measured, const char* what) {
            const double wanted = static_cast<double>(at96) * shown / 96;
            EXPECT_NEAR(measured, wanted, wanted * 0.1) << what << " at " << shown << " dpi";
        };
        expect(unscaled->client.cx, scaled->client.cx, "client width");
        expect(unscaled->client.cy, scaled->client.cy, "client height");
        expect(unscaled->upload.cx, scaled->upload.cx, "Upload width");
        expect(unscaled->upload.cy, scaled->upload.cy, "Upload height");
    }
}

} // namespace
} // namespace trelvo::win32

// What only the Windows side of the platform layer does: the thread's ANSI
// code page, Windows paths, wide and long file names, and the socket start-up
// that each upload begins and ends.
#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingView.h"
#include "upload/SendableFile.h"
#include "upload/UploadFile.h"
#include "upload/UploadRequest.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <winsock2.h>

namespace trelvo {
namespace {

using test::LoopbackServer;
using test::RecordingView;

// The thread's locale decides its ANSI code page; restored afterwards.
class ThreadLocale {
public:
    // The old locale is read in the initialiser list, before the body replaces it. Instances may
    // be nested, as each puts back what it found.
    explicit ThreadLocale(LANGID language)
        : m_old(::GetThreadLocale()) {
        ::SetThreadLocale(MAKELCID(language, SORT_DEFAULT));
    }
    ~ThreadLocale() { ::SetThreadLocale(m_old); }
    // A copy would restore the old locale a second time, possibly in the middle of another test.
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

private:
    LCID m_old;
};

// In C++20 u8 literals are made of char8_t, which does not convert to std::string by itself; the
// bytes are copied over unchanged.
std::string Utf8(std::u8string_view text) {
    return {text.begin(), text.end()};
}

TEST(Win32Text, ValuesGoIntoTheThreadsAnsiCodePageWhole) {
    struct Case {
        LANGID language;
        std::u8string_view text;
        std::string expected;
    };
    const Case cases[] = {
        {0x0409, u8"\u00c4pfel", "\xc4pfel"},             // 1252
        {0x0409, u8"\u65e5\u672c", "??"},                 // 1252 lacks them: its default character
        {0x0419, u8"\u041f\u0440\u0438", "\xcf\xf0\xe8"}, // 1251
        {0x0411, u8"\u65e5\u672c.png", "\x93\xfa\x96\x7b.png"}, // 932: two bytes a character
        {0x0409, u8"", ""},
    };
    for (const auto& c : cases) {
        const ThreadLocale locale(c.language);
        EXPECT_EQ(ConvertToAnsi(Utf8(c.text)), c.expected) << Utf8(c.text);
    }
    // Nothing is dropped for its length: 261 bytes and far more go whole.
    const ThreadLocale locale(0x0409);
    for (const std::size_t length : {260U, 261U, 5000U}) {
        EXPECT_EQ(ConvertToAnsi(std::string(length, 'u')), std::string(length, 'u'));
    }
    // The accented letter takes two bytes in UTF-8 and one in code page 1252, so 302 bytes go in
    // and 301 come out. The length changes while nothing is cut off.
    const std::string wide = Utf8(u8"\u00e9") + std::string(300, 'x');
    EXPECT_EQ(ConvertToAnsi(wide), "\xe9" + std::string(300, 'x'));
}

// The name is what follows the last backslash, slash or drive colon, with only the ASCII capitals
// lowered: the umlaut in the third case keeps its case while its extension becomes "jpg".
TEST(Win32Paths, FileNamesAreTakenAsTheShellTakesThem) {
    const std::pair<const wchar_t*, std::u8string_view> cases[] = {
        {L"C:\\Photos\\Holiday\\IMG_0042.JPG", u8"img_0042.jpg"},
        {L"c:\\my pictures\\holiday\\img_01.png", u8"img_01.png"},
        {L"D:\\\u00c9t\u00e9\\\u00c4rger.JPG", u8"\u00c4rger.jpg"}, // A to Z only
        {L"c:\\pics/mixed.PNG", u8"mixed.png"},
        {L"c:drive-relative.bmp", u8"drive-relative.bmp"},
        {L"\\\\server\\share\\unc.jpg", u8"unc.jpg"},
        {L"plain.jpg", u8"plain.jpg"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(DisplayFileName(std::filesystem::path(path)), Utf8(name));
    }
}

// Each test gets a new folder, server and view. The members' order matters: m_root is built from
// m_dir, so m_dir has to be declared first.
class Win32UploadTest : public testing::Test {
protected:
    Win32UploadTest()
        : m_root(std::filesystem::path(m_dir.path()) / L"\u65e5\u672c") {
        // The folder's name is Japanese, so the paths built on it cannot be opened through a
        // narrow Western code page.
        std::filesystem::create_directory(m_root);
    }

    // The form that lifts the 260-character limit off the setup's own calls.
    static std::filesystem::path LongForm(const std::filesystem::path& path) {
        // The prefix also switches off Windows' own tidying of paths, so the path must be absolute
        // and use backslashes: "C:\a" becomes "\\?\C:\a".
        return std::filesystem::path(L"\\\\?\\" + path.wstring());
    }

    static void Write(const std::filesystem::path& path, const std::string& bytes) {
        // The stream is a temporary that closes at the end of this statement, so an upload started
        // next finds the complete file.
        std::ofstream(LongForm(path), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // The path is handed over without the long form, so the code under test has to cope with its
    // length by itself.
    bool upload(const std::filesystem::path& path) {
        return UploadFile(m_view, m_server.uploadEndpoint(), "user", "pw", path, m_abort);
    }

    test::TempDir m_dir; // removes the deep tree too
    std::filesystem::path m_root;
    LoopbackServer m_server;
    RecordingView m_view;
    std::atomic<bool> m_abort{false};
};

TEST_F(Win32UploadTest, OpensWideAndLongPathsAndNamesThemInTheCodePage) {
    // Language 0x0411 is Japanese, whose ANSI code page is 932. Under a Western one the characters
    // of the name would turn into question marks.
    const ThreadLocale locale(0x0411);
    const auto wide = m_root / L"\u5199\u771f.PNG";
    Write(wide, "wide");
    ASSERT_TRUE(upload(wide));
    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1U);
    // Two characters become four bytes in the header, and the extension arrives in lower case
    // although the file on disk has it in capitals.
    EXPECT_NE(requests[0].find("filename=\"\x8e\xca\x90\x5e.png\""),
              std::string::npos); // Shift-JIS
    // The end of the request shows the file's bytes directly before the next boundary, followed by
    // the closing form field, so content that is cut short or followed by stray bytes fails here.
    EXPECT_TRUE(requests[0].ends_with("wide\r\n--KKT\r\n"
                                      "Content-Disposition: form-data; name=\"upload\"\r\n\r\n"
                                      "upload\r\n\r\n--KKT--\r\n\r\n"));

    // Deeper than 260 characters, named as the user would name it.
    auto deep = m_root;
    // CreateDirectoryW makes one level per call, so the tree grows step by step. Each level adds
    // 24 characters, separator included, until the path has at least 300.
    while (deep.wstring().size() < 300) {
        deep /= L"folder-with-a-long-name";
        ASSERT_TRUE(::CreateDirectoryW(LongForm(deep).c_str(), nullptr));
    }
    const auto distant = deep / L"far.jpg";
    Write(distant, "deep");
    ASSERT_TRUE(upload(distant));
    // Fetched again because the earlier list is a copy from before this upload.
    requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[1].find("filename=\"far.jpg\""), std::string::npos);
}

TEST_F(Win32UploadTest, FoldersAndMissingFilesFailWithoutAConnection) {
    EXPECT_FALSE(upload(m_root));
    EXPECT_FALSE(upload(m_root / L"missing.jpg"));
    // The server counts connections as it accepts them, even those that send nothing, so zero
    // means the uploads failed before reaching it.
    EXPECT_EQ(m_server.connections(), 0U);
}

// The reasons that only Windows gives in its own way: a folder is refused as
// access is, a device is no disk file, and a file another program holds
// without sharing cannot be read; deeper than 260 characters as well.
TEST_F(Win32UploadTest, EachFileThatCannotBeOpenedGetsItsOwnReason) {
    auto deep = m_root;
    while (deep.wstring().size() < 300) {
        deep /= L"folder-with-a-long-name";
        ASSERT_TRUE(::CreateDirectoryW(LongForm(deep).c_str(), nullptr));
    }
    const auto held = m_root / L"held.jpg";
    Write(held, "held");
    // A share mode of zero bars others from opening the file while this handle lives, so it must
    // stay open until the loop is done.
    const HANDLE holder = ::CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    struct Case {
        std::filesystem::path path;
        FileOutcome reason;
    };
    // Folders and missing files appear both at a short path and below the deep one, so that the
    // length of a path does not change the reason given. "NUL" is a device name that Windows
    // provides without a file on disk.
    const Case cases[] = {
        {m_root, FileOutcome::FileIsFolder},
        {deep, FileOutcome::FileIsFolder},
        {deep / L"missing.jpg", FileOutcome::FileNotFound},
        {m_root / L"no-folder" / L"a.jpg", FileOutcome::FileNotFound},
        {L"NUL", FileOutcome::NotRegularFile},
        {held, FileOutcome::ReadError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The check on its own and the full transfer must agree on the reason, so both are asked
        // about the same path.
        EXPECT_EQ(WhyNotSendable(c.path), c.reason);
        EXPECT_EQ(
            TransferFile(m_view, m_server.uploadEndpoint(), "user", "pw", c.path, m_abort).kind,
            c.reason);
    }
    ::CloseHandle(holder);
    EXPECT_EQ(m_server.connections(), 0U);
}

TEST_F(Win32UploadTest, TheHostIsLookedUpOverIPv4) {
    const auto file = m_root / L"a.jpg";
    Write(file, "x");
    // The name "localhost" can stand for an IPv6 address too, but the server listens on the IPv4
    // loopback address alone, so the upload succeeds only if it gets there.
    EXPECT_TRUE(UploadFile(m_view, test::EndpointOf("localhost:" + std::to_string(m_server.port())),
                           "u", "p", file, m_abort));
}

// Outside the fixture: its server holds a start-up of its own.
TEST(Win32Sockets, EveryUploadEndsTheStartUpItBegan) {
    // Binding to port zero yields a free port, and closing the socket leaves nobody listening on
    // it, so a connection there is refused. The block gives back its own start-up before the
    // uploads begin.
    std::uint16_t refusedPort = 0;
    {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        refusedPort = ::ntohs(address.sin_port);
        ::closesocket(probe);
        ::WSACleanup();
    }
    test::TempDir dir;
    const std::string file = dir.write("a.jpg", "x");
    RecordingView view;
    std::atomic<bool> abort{false};
    const UploadEndpoint refused = test::EndpointOf("127.0.0.1:" + std::to_string(refusedPort));
    // The two uploads fail at different points, one with a readable file and a refused connection,
    // the other with a file that does not exist. Both ways out have to leave the start-up count
    // balanced.
    EXPECT_FALSE(UploadFile(view, refused, "u", "p", file, abort));
    EXPECT_FALSE(UploadFile(view, refused, "u", "p", dir.path() + "\\missing.jpg", abort));

    // With no start-up outstanding, a further clean-up must fail with WSANOTINITIALISED. Had an
    // upload left one behind, this call would succeed by releasing it. The check holds only while
    // nothing else in the process keeps Winsock started, so no LoopbackServer may live in this
    // test.
    EXPECT_EQ(::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(::WSAGetLastError(), WSANOTINITIALISED);
}

} // namespace
} // namespace trelvo

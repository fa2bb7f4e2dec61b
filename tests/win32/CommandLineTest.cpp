/*
 * Checks how a Windows command line becomes the paths to upload and the text of the dialog's
 * opening list. Each case goes through FilePathsFromCommandLine twice: Paths shows the full paths,
 * and OpeningList passes them on to FileListText, which shows just the names.
 */
#include "common/WideText.h"
#include "dialogmodel/FileList.h"
#include "win32/CTrelvoUIDlg.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace trelvo::win32 {
namespace {

std::vector<std::wstring> Paths(const std::wstring& commandLine) {
    std::vector<std::wstring> paths;
    for (const auto& path : FilePathsFromCommandLine(commandLine.c_str())) {
        paths.push_back(path.wstring());
    }
    return paths;
}

// The list the dialog opens with: each path's name as Windows splits it.
std::wstring OpeningList(const std::wstring& commandLine) {
    std::vector<FileEntry> entries;
    // Only the path of each entry is set, so the text shows names with no upload result beside
    // them.
    for (auto& path : FilePathsFromCommandLine(commandLine.c_str())) {
        entries.push_back({std::move(path)});
    }
    return FromUtf8(FileListText(entries));
}

TEST(CommandLine, EachArgumentAfterTheProgramBecomesOneLowerCasedEntry) {
    struct Case {
        std::wstring commandLine;
        std::vector<std::wstring> paths;
        std::wstring list;
    };
    const Case cases[] = {
        {L"TrelvoUI.exe", {}, L"Files to be uploaded:\n"},
        {L"\"C:\\Program Files\\TrelvoUI.exe\" C:\\Photos\\Holiday\\IMG_0042.JPG",
         {L"c:\\photos\\holiday\\img_0042.jpg"},
         L"Files to be uploaded:\nimg_0042.jpg\n"},
        {L"t.exe D:\\\u00c9t\u00e9\\\u00c4rger.JPG",
         {L"d:\\\u00c9t\u00e9\\\u00c4rger.jpg"},
         L"Files to be uploaded:\n\u00c4rger.jpg\n"},
        {L"t.exe \"C:\\My Pictures\\Cat One.png\"",
         {L"c:\\my pictures\\cat one.png"},
         L"Files to be uploaded:\ncat one.png\n"},
        {L"t.exe a.jpg a.jpg", {L"a.jpg", L"a.jpg"}, L"Files to be uploaded:\na.jpg\na.jpg\n"},
        {L"t.exe \"\" b.bmp", {L"", L"b.bmp"}, L"Files to be uploaded:\n\nb.bmp\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Paths(c.commandLine), c.paths) << c.commandLine;
        EXPECT_EQ(OpeningList(c.commandLine), c.list) << c.commandLine;
    }
}

TEST(CommandLine, NeitherTheCountNorTheLengthOfArgumentsIsCut) {
    std::wstring commandLine = L"t.exe";
    for (int i = 0; i < 201; ++i) {
        commandLine += L" p" + std::to_wstring(i) + L".jpg";
    }
    // 307 characters with the drive and extension, more than MAX_PATH (260).
    const std::wstring longPath = L"C:\\" + std::wstring(300, L'X') + L".JPG";
    commandLine += L" " + longPath;
    const auto paths = Paths(commandLine);
    // 201 short names and the long path; the indexing below relies on this count, so a mismatch
    // stops the test here.
    ASSERT_EQ(paths.size(), 202U);
    EXPECT_EQ(paths[200], L"p200.jpg");
    EXPECT_EQ(paths[201], L"c:\\" + std::wstring(300, L'x') + L".jpg");
}

} // namespace
} // namespace trelvo::win32

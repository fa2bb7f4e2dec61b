// The resources of TrelvoUI.exe as the program's module carries them: the
// dialog template item for item, the icon, the picture, the string, the
// manifest and the version. This test links the same resource script.
#include "common/WideText.h"
#include "upload/UploadHost.h"
#include "win32/resource.h"

#include <algorithm>
#include <commctrl.h>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <windows.h>

namespace trelvo::win32 {
namespace {

// MAKELANGID packs the sublanguage above the ten primary language bits, (1 << 10) | 9 = 0x0409,
// which is also the first half of the "040904e4" block name the version test looks up.
constexpr WORD EnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The span points straight into the module's mapped resource data, so nothing is copied or freed
// and it is valid only while the module stays loaded.
std::span<const BYTE> Resource(HMODULE module, const wchar_t* type, int id) {
    const HRSRC found = ::FindResourceExW(module, type, MAKEINTRESOURCEW(id), EnglishUS);
    if (found == nullptr) {
        // A resource that isn't found becomes an empty span, which callers catch by asserting on
        // the size or by searching an empty string.
        return {};
    }
    const auto* data = static_cast<const BYTE*>(::LockResource(::LoadResource(module, found)));
    return {data, ::SizeofResource(module, found)};
}

// Looks in the running test executable. GetModuleHandleW adds no reference, so there is no handle
// to release.
std::span<const BYTE> Resource(const wchar_t* type, int id) {
    return Resource(::GetModuleHandleW(nullptr), type, id);
}

// Reads a template field by field.
class Reader {
public:
    explicit Reader(std::span<const BYTE> bytes)
        : m_bytes(bytes) {}
    // Copies with memcpy because a field can start at an offset that doesn't suit T's alignment,
    // then moves the cursor past it. The order of calls therefore is the layout: one read left out
    // or of the wrong width shifts every later field. At least sizeof(T) bytes must remain.
    template <typename T> T get() {
        T value{};
        std::memcpy(&value, m_bytes.data() + m_at, sizeof value);
        m_at += sizeof value;
        return value;
    }
    // A name or an ordinal, as "#128" for ordinals.
    std::wstring nameOrOrdinal() {
        const auto first = get<WORD>();
        // 0xFFFF announces that the next word is an ordinal, so the words FFFF 0080 give "#128".
        // Any other first word is already the first character of a zero-terminated string.
        if (first == 0xFFFF) {
            return L"#" + std::to_wstring(get<WORD>());
        }
        std::wstring text;
        // The loop consumes the terminator too, leaving the cursor on the next field. An empty
        // name is a single zero word, already taken as first, so the loop doesn't run.
        for (WORD unit = first; unit != 0; unit = get<WORD>()) {
            text += static_cast<wchar_t>(unit);
        }
        return text;
    }
    // Rounds the offset up, counted from the start of the resource and not from a memory address:
    // with a boundary of 4, 30 becomes 32 and 32 stays.
    void alignTo(std::size_t boundary) { m_at = (m_at + boundary - 1) / boundary * boundary; }

private:
    // A view only; the bytes must outlive the reader.
    std::span<const BYTE> m_bytes;
    std::size_t m_at = 0;
};

// One control of the extended template, without its help id and creation data, which the test
// checks as it reads. Position and size are in dialog units, not pixels.
struct Item {
    DWORD exStyle;
    DWORD style;
    short x, y, cx, cy;
    int id;
    std::wstring windowClass;
    std::wstring text;
};

// Walks the whole template with one Reader, header first and then the items. The fields have no
// tags, so once a read goes astray the later mismatches are only its consequences; look at the
// first failure.
TEST(Resources, TheDialogTemplateHoldsItsTwelveItemsInOrder) {
    const auto bytes = Resource(RT_DIALOG, IDD_UPLOAD_DIALOG);
    ASSERT_FALSE(bytes.empty());
    Reader read(bytes);
    EXPECT_EQ(read.get<WORD>(), 1);      // DIALOGEX
    EXPECT_EQ(read.get<WORD>(), 0xFFFF); // its signature
    EXPECT_EQ(read.get<DWORD>(), 0U);    // help id
    EXPECT_EQ(read.get<DWORD>(), static_cast<DWORD>(WS_EX_APPWINDOW));
    EXPECT_EQ(read.get<DWORD>(), static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION |
                                                    WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    const auto count = read.get<WORD>();
    EXPECT_EQ(count, 12);
    // A braced list is evaluated left to right, so the four reads yield x, y, cx and cy in that
    // order. As arguments of an ordinary function call their order would not be fixed.
    const short frame[] = {read.get<short>(), read.get<short>(), read.get<short>(),
                           read.get<short>()};
    EXPECT_EQ(std::vector<short>(std::begin(frame), std::end(frame)),
              (std::vector<short>{0, 0, 220, 154}));
    EXPECT_EQ(read.nameOrOrdinal(), L""); // no menu
    EXPECT_EQ(read.nameOrOrdinal(), L""); // the standard dialog class
    EXPECT_EQ(read.nameOrOrdinal(),
              L"Upload pictures to my trelvo (" + FromUtf8(UploadHost) + L")");
    // The font fields from here to the typeface name are present because the style checked above
    // includes DS_SETFONT.
    EXPECT_EQ(read.get<WORD>(), 9);   // points
    EXPECT_EQ(read.get<WORD>(), 700); // weight
    EXPECT_EQ(read.get<BYTE>(), 0);   // not italic
    EXPECT_EQ(read.get<BYTE>(), 0);   // character set
    EXPECT_EQ(read.nameOrOrdinal(), L"Verdana");

    constexpr DWORD Child = WS_CHILD | WS_VISIBLE;
    const std::wstring link =
        L"<a href=\"http://" + FromUtf8(UploadHost) + L"\">Create a trelvo account</a>";
    // Listed in template order, which is the order the dialog creates its controls in and so also
    // their tab order. Moving an entry here means moving it in the resource script. The ordinals
    // are the predefined classes: 128 is a button, 129 an edit and 130 a static control.
    const Item expected[] = {
        {0, Child | WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 133, 50, 14, IDOK, L"#128", L"Upload"},
        {0, Child | WS_TABSTOP | BS_PUSHBUTTON, 112, 133, 50, 14, IDCANCEL, L"#128", L"Cancel"},
        {WS_EX_TRANSPARENT, Child | WS_GROUP | SS_LEFT | SS_NOTIFY, 112, 7, 101, 98, IDC_FILE_LIST,
         L"#130", L"Static"},
        // A label's mnemonic reaches the tab stop that follows it: its edit.
        {0, Child | WS_GROUP | SS_LEFT, 7, 7, 37, 8, -1, L"#130", L"&Username:"},
        {0, Child | WS_BORDER | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, 7, 19, 91, 14, IDC_USERNAME,
         L"#129", L""},
        {0, Child | WS_GROUP | SS_LEFT, 7, 39, 36, 8, -1, L"#130", L"&Password:"},
        {0, Child | WS_BORDER | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL | ES_PASSWORD, 7, 50, 91, 14,
         IDC_PASSWORD, L"#129", L""},
        {0, Child | WS_TABSTOP | BS_AUTOCHECKBOX, 7, 72, 87, 10, IDC_SAVE_LOGIN, L"#128",
         L"&Save login informatin"},
        // Between the list and the buttons; the dialog draws its lines.
        {0, Child | WS_GROUP | SS_OWNERDRAW | SS_NOPREFIX | SS_NOTIFY, 112, 106, 101, 26,
         IDC_STATUS, L"Static", L""},
        {WS_EX_TRANSPARENT, Child | WS_TABSTOP, 7, 97, 92, 11, IDC_ACCOUNT_LINK, L"SysLink", link},
        {0, Child | WS_BORDER, 7, 114, 92, 10, IDC_PROGRESS, L"msctls_progress32", L""},
        {0, Child | WS_GROUP | SS_LEFT, 195, 139, 18, 8, -1, L"#130", L"v 1.0"},
    };
    // Bounded by both the stored count and the size of expected, so a template with a thirteenth
    // item fails the count check above without indexing past the array.
    for (int i = 0; i < count && i < 12; ++i) {
        // Each item starts on a 4-byte boundary, while the 16-bit strings before it can end
        // halfway between two. Without this step the help id would be read from padding.
        read.alignTo(4);
        Item item{};
        EXPECT_EQ(read.get<DWORD>(), 0U) << i; // help id
        item.exStyle = read.get<DWORD>();
        item.style = read.get<DWORD>();
        item.x = read.get<short>();
        item.y = read.get<short>();
        item.cx = read.get<short>();
        item.cy = read.get<short>();
        // The id is stored as 32 bits, so the labels' 0xFFFFFFFF turns into the -1 that the table
        // uses.
        item.id = static_cast<int>(read.get<DWORD>());
        item.windowClass = read.nameOrOrdinal();
        item.text = read.nameOrOrdinal();
        // This word is the byte count of the creation data. Only because it is zero does the next
        // item follow directly after alignment.
        EXPECT_EQ(read.get<WORD>(), 0) << i; // no creation data

        const Item& want = expected[i];
        EXPECT_EQ(item.id, want.id) << i;
        // The resource compiler keeps class names in capitals; the window
        // system matches them without regard to case.
        EXPECT_EQ(::CompareStringOrdinal(item.windowClass.c_str(), -1, want.windowClass.c_str(), -1,
                                         TRUE),
                  CSTR_EQUAL)
            << i;
        EXPECT_EQ(item.text, want.text) << i;
        EXPECT_EQ(item.style, want.style) << i;
        EXPECT_EQ(item.exStyle, want.exStyle) << i;
        EXPECT_EQ(std::vector<short>({item.x, item.y, item.cx, item.cy}),
                  std::vector<short>({want.x, want.y, want.cx, want.cy}))
            << i;
    }
}

// The 16-pixel pixel art first, as it always was, then the sizes that 150 %
// and 200 % ask for, so the window system never scales a smaller one up.
TEST(Resources, TheIconHoldsEverySizeFromSixteenTo256Pixels) {
    const auto group = Resource(RT_GROUP_ICON, IDI_APP_ICON);
    constexpr int Sizes[] = {16, 24, 32, 48, 64, 256};
    constexpr std::size_t Count = std::size(Sizes);
    // A 6-byte header and one 14-byte entry for each image: 6 + 14 * 6 = 90. It is an assertion
    // because the reads below rely on these bytes.
    ASSERT_EQ(group.size(), 6U + 14U * Count);
    Reader read(group);
    EXPECT_EQ(read.get<WORD>(), 0);
    EXPECT_EQ(read.get<WORD>(), 1); // icons
    EXPECT_EQ(read.get<WORD>(), Count);
    for (const int size : Sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(read.get<BYTE>(), size % 256); // 256 is written as 0
        EXPECT_EQ(read.get<BYTE>(), size % 256);
        EXPECT_EQ(read.get<BYTE>(), 0); // no palette
        // The reserved byte is read only to step over it.
        read.get<BYTE>();
        EXPECT_EQ(read.get<WORD>(), 1); // planes
        const auto bits = read.get<WORD>();
        const auto bytes = read.get<DWORD>();
        // In a resource the entry ends in the id of a separate RT_ICON resource, where an .ico
        // file has an offset. The size read just before must match that resource exactly.
        const auto imageId = read.get<WORD>();
        const auto image = Resource(RT_ICON, imageId);
        ASSERT_EQ(image.size(), bytes);
        if (size == 16) {
            EXPECT_EQ(bits, 24);
            // 40 bytes of header, 16 * 16 * 3 = 768 of colour and a one-bit mask of 16 rows padded
            // to 4 bytes each, 64: 872 in all.
            ASSERT_EQ(bytes, 872U);
            BITMAPINFOHEADER header{};
            std::memcpy(&header, image.data(), sizeof header);
            EXPECT_EQ(header.biSize, 40U);
            EXPECT_EQ(header.biWidth, 16);
            EXPECT_EQ(header.biHeight, 32); // colour image and mask
            EXPECT_EQ(header.biBitCount, 24);
            EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
        } else {
            EXPECT_EQ(bits, 32);
        }

        // The window system takes the image of the size asked for.
        const auto icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr),
                                                          MAKEINTRESOURCEW(IDI_APP_ICON),
                                                          IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        // GetIconInfo hands out new copies of both bitmaps, and the icon was loaded without
        // LR_SHARED, so all three are released at the end of each round.
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        BITMAP colour{};
        ::GetObjectW(info.hbmColor, sizeof colour, &colour);
        EXPECT_EQ(colour.bmWidth, size);
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
    }
    // LoadIconW returns a shared icon, which must not be destroyed.
    EXPECT_NE(::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP_ICON)), nullptr);
}

TEST(Resources, ThePictureIsA480By340BitmapDrawnFromRowThirty) {
    const auto bitmap = Resource(RT_BITMAP, IDB_BACKGROUND);
    // A row is 480 * 3 = 1440 bytes and needs no padding, so 40 + 1440 * 340 = 489,640. A bitmap
    // resource has no file header in front of its BITMAPINFOHEADER.
    ASSERT_EQ(bitmap.size(), 489'640U);
    BITMAPINFOHEADER header{};
    std::memcpy(&header, bitmap.data(), sizeof header);
    EXPECT_EQ(header.biSize, 40U);
    EXPECT_EQ(header.biWidth, 480);
    EXPECT_EQ(header.biHeight, 340); // bottom row first
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(header.biXPelsPerMeter, 3780);
    EXPECT_EQ(header.biYPelsPerMeter, 3780);
    EXPECT_EQ(header.biClrUsed, 0U);
    // The top band is light peach; the top row is the last in the data.
    const BYTE* top = bitmap.data() + 40 + 339 * 1440;
    // Pixels are stored blue, green, red; the indexes are reversed to compare them as red, green,
    // blue.
    EXPECT_EQ(std::vector<int>({top[2], top[1], top[0]}), std::vector<int>({223, 150, 95}));
}

// The same picture drawn for 125 %, 150 % and 200 %: each that much larger,
// marked with its own density, and light peach down to the scaled row 30 that
// the dialog shows first.
TEST(Resources, ThePictureIsDrawnForEachScale) {
    // Each row is the 480 by 340 picture multiplied by its scale. For 125 % that is 600 by 425, a
    // density of 3780 * 1.25 = 4725, and row 30 * 1.25 = 37.5, rounded up to 38.
    struct Case {
        int id;
        LONG width;
        LONG height;
        LONG density; // pixels per metre
        int firstRowShown;
    };
    for (const auto& [id, width, height, density, firstRowShown] :
         {Case{IDB_BACKGROUND_125, 600, 425, 4725, 38},
          Case{IDB_BACKGROUND_150, 720, 510, 5670, 45},
          Case{IDB_BACKGROUND_200, 960, 680, 7560, 60}}) {
        const auto bitmap = Resource(RT_BITMAP, id);
        ASSERT_GT(bitmap.size(), sizeof(BITMAPINFOHEADER)) << id;
        BITMAPINFOHEADER header{};
        std::memcpy(&header, bitmap.data(), sizeof header);
        EXPECT_EQ(header.biWidth, width) << id;
        EXPECT_EQ(header.biHeight, height) << id;
        EXPECT_EQ(header.biBitCount, 24) << id;
        EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB)) << id;
        EXPECT_EQ(header.biXPelsPerMeter, density) << id;
        // Bitmap rows are padded to a multiple of 4 bytes. At these widths the rounding adds
        // nothing: 600 * 3 = 1800 stays 1800.
        const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
        ASSERT_EQ(bitmap.size(), 40 + stride * static_cast<std::size_t>(height)) << id;
        // Rows are stored bottom row first.
        for (const int row : {0, firstRowShown - 1}) {
            const auto fromBottom = static_cast<std::size_t>(height - 1 - row);
            // Samples the middle column. stride / 2 must fall on a pixel's first byte, which it
            // does for all three widths: 1800 / 2 = 900 is the start of pixel 300. For row 37 of
            // 425, fromBottom is 387.
            const BYTE* pixel = bitmap.data() + 40 + fromBottom * stride + stride / 2;
            EXPECT_EQ(std::vector<int>({pixel[2], pixel[1], pixel[0]}),
                      std::vector<int>({223, 150, 95}))
                << id << " row " << row;
        }
    }
}

TEST(Resources, TheStringManifestAndVersion) {
    wchar_t text[64]{};
    // The returned length excludes the terminator. A buffer of 64 leaves room for all 38
    // characters, so a longer text would show up here instead of being cut to fit.
    EXPECT_EQ(::LoadStringW(::GetModuleHandleW(nullptr), IDS_SOCKETS_INIT_FAILED, text, 64), 38);
    EXPECT_STREQ(text, L"Windows sockets initialization failed.");

    const auto manifest = Resource(MAKEINTRESOURCEW(24), 1);
    // The resource is plain bytes with no promised terminator, so the string is built from the
    // range. If the manifest is absent it is empty and the searches below fail.
    const std::string xml(manifest.begin(), manifest.end());
    EXPECT_NE(xml.find(R"(level="asInvoker" uiAccess="false")"), std::string::npos);
    EXPECT_NE(xml.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
              std::string::npos);
    EXPECT_NE(xml.find(R"(publicKeyToken="6595b64144ccf1df")"), std::string::npos);
    // The pointer size tells which build is running, so the same test expects x86 in a 32-bit
    // build and amd64 in a 64-bit one.
    EXPECT_NE(xml.find(sizeof(void*) == 4 ? R"(processorArchitecture="x86")"
                                          : R"(processorArchitecture="amd64")"),
              std::string::npos);

    const auto version = Resource(RT_VERSION, 1);
    ASSERT_FALSE(version.empty());
    std::vector<BYTE> copy(version.begin(),
                           version.end()); // VerQueryValue may write into its block
    // VerQueryValueW sets this to point into copy, as it does found below, so copy must outlive
    // both and neither is freed.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(copy.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000U);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001U);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000U);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001U);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3FU);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"FileVersion", L"1.0.0.1"},
        {L"ProductVersion", L"1.0.0.1"},
        {L"InternalName", L"TrelvoUI.exe"},
        {L"OriginalFilename", L"TrelvoUI.exe"},
    };
    for (const auto& [key, value] : strings) {
        wchar_t* found = nullptr;
        // The block is named by language and code page in hexadecimal: 0409 is US English and 04e4
        // is 1252.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + key;
        ASSERT_TRUE(
            ::VerQueryValueW(copy.data(), path.c_str(), reinterpret_cast<void**>(&found), &length))
            << key;
        EXPECT_STREQ(found, value);
    }
}

// Lets a unique_ptr own the module, so it is also freed when a failed assertion leaves the test
// early.
struct ModuleFree {
    void operator()(HMODULE module) const { ::FreeLibrary(module); }
};

// Windows reads the manifest from the program file when the process starts, so
// this looks in the built TrelvoUI.exe itself (win32/ of the same build), not
// only at the resources linked into this test.
TEST(Resources, TheProgramsManifestAsksForPerMonitorDpiAwareness) {
    std::wstring self(MAX_PATH, L'\0');
    // The call returns the length without the terminator, so resizing trims the unused buffer. On
    // failure it returns 0, and the empty string is caught by the next assertion.
    self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
    ASSERT_FALSE(self.empty());
    // The first parent_path drops the file name and the next two drop two directories: from
    // B\x\y\test.exe this reaches B\win32\TrelvoUI.exe. Moving the test's output directory to
    // another depth breaks the lookup.
    const auto program = std::filesystem::path(self).parent_path().parent_path().parent_path() /
                         "win32" / "TrelvoUI.exe";
    // Mapped as a data file, the program's resources can be read without running its code or
    // loading its imports.
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree> module(
        ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module) << program;

    const auto manifest = Resource(module.get(), MAKEINTRESOURCEW(24), 1);
    const std::string xml(manifest.begin(), manifest.end());
    const auto settings = xml.find(R"(<application xmlns="urn:schemas-microsoft-com:asm.v3">)");
    // The trailing comma requires PerMonitorV2 to be the first of several values, since Windows
    // takes the first one it recognises. The older dpiAware element below serves systems that
    // don't know dpiAwareness.
    const auto awareness = xml.find(
        R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2,)");
    const auto fallback = xml.find(
        R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm<)");
    ASSERT_NE(settings, std::string::npos) << xml;
    EXPECT_NE(awareness, std::string::npos) << xml;
    EXPECT_NE(fallback, std::string::npos) << xml;
    // Both elements must come after the opening application tag. A missing one is npos, the
    // largest value, so it doesn't affect the minimum and is reported by its own check above.
    EXPECT_LT(settings, std::min(awareness, fallback));
    EXPECT_NE(xml.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
              std::string::npos);
}

} // namespace
} // namespace trelvo::win32

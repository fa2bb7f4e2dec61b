/*
 * Checks the functions that turn a client's file name or user name into one fit for the disk.
 * Tables pair inputs with expected results for cleaning, shortening, undoing escapes and
 * numbering, and user names are tested for acceptance. The functions are called directly, with no
 * service or folder involved.
 */
#include "standin/SafeFileName.h"

#include <gtest/gtest.h>

namespace trelvo::standin {
namespace {

TEST(SafeFileNameTest, KeepsEveryNameInsideOneFolder) {
    struct Case {
        std::string_view from;
        std::string to;
    };
    // Only the part after the last slash or backslash is kept, and leading dots become
    // underscores, one for one. Bad UTF-8 costs one underscore per byte, so the three-byte
    // surrogate gives three, while a well-formed control or direction character gives one however
    // many bytes it has. The NUL case passes its length of 12, since a plain literal would end at
    // the NUL.
    const Case cases[] = {
        {"cat.png", "cat.png"},
        {"my picture.jpg", "my picture.jpg"},
        {"Ünïcödé ßild.jpeg", "Ünïcödé ßild.jpeg"},
        {"say \"cheese\".bmp", "say \"cheese\".bmp"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\windows\\win.ini", "win.ini"},
        {"C:\\Users\\ann\\Pictures\\cat.png", "cat.png"},
        {"/absolute/cat.png", "cat.png"},
        {"..", "__"},
        {".", "_"},
        {".hidden.png", "_hidden.png"},
        {"...png", "___png"},
        {"a..b.png", "a..b.png"},
        {std::string_view("nul\0byte.png", 12), "nul_byte.png"},
        {"line\r\nend.png", "line__end.png"},
        {"tab\there.png", "tab_here.png"},
        {"bad\xff\xfeutf8.png", "bad__utf8.png"},
        {"overlong\xc0\xaf.png", "overlong__.png"},
        {"surrogate\xed\xa0\x80.png", "surrogate___.png"},
        {"del\x7f.png", "del_.png"},
        {"esc\x1b[2J.png", "esc_[2J.png"},
        {"csi\xc2\x9b"
         "31m.png",
         "csi_31m.png"},
        {"next line\xc2\x85.png", "next line_.png"},
        {"raw c1\x9b.png", "raw c1_.png"},
        {"raw c1\x80.png", "raw c1_.png"},
        {"h3x\xe2\x80\xaegnp.exe", "h3x_gnp.exe"},
        {"embed\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad.png", "embed____.png"},
        {"isolate\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9.png", "isolate____.png"},
        {"no break\xc2\xa0space\xe2\x80\xaf.png", "no break\xc2\xa0space\xe2\x80\xaf.png"},
        {"", ""},
        {"dir/", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SafeFileName(c.from), c.to) << "from: " << c.from;
        // Whatever comes out is its own safe form, so the gallery can check names it serves.
        EXPECT_EQ(SafeFileName(c.to), c.to);
    }
}

TEST(SafeFileNameTest, ShortensLongNamesKeepingTheExtensionAndWholeCharacters) {
    const std::string longName = std::string(300, 'a') + ".png";
    const std::string safe = SafeFileName(longName);
    // The input is 304 one-byte characters, so the cut can land on the limit exactly.
    EXPECT_EQ(safe.size(), MaxStoredNameBytes);
    EXPECT_TRUE(safe.ends_with("aaa.png"));

    std::string umlauts;
    for (int i = 0; i < 150; ++i) {
        umlauts += "ä"; // two bytes each
    }
    // The leading x puts each two-byte character at an odd offset, so the cut may have to stop a
    // byte short of the limit: hence at most, not equal.
    const std::string cut = SafeFileName("x" + umlauts + ".jpeg");
    EXPECT_LE(cut.size(), MaxStoredNameBytes);
    EXPECT_TRUE(cut.ends_with("ä.jpeg")) << "no character is cut in half";
    EXPECT_EQ(SafeFileName(cut), cut);
}

TEST(SafeFileNameTest, UndoesOnlyTheEscapesOfTheFileNameParameter) {
    // Only %22, %0D and %0A are decoded here, with hex digits in either case; %25, %2F and a
    // cut-off escape stay as they came.
    EXPECT_EQ(DecodeFileNameParameter("say %22cheese%22.png"), "say \"cheese\".png");
    EXPECT_EQ(DecodeFileNameParameter("a%0D%0Ab%0d%0a.png"), "a\r\nb\r\n.png");
    EXPECT_EQ(DecodeFileNameParameter("100%25 sure%2F.png"), "100%25 sure%2F.png");
    EXPECT_EQ(DecodeFileNameParameter("ends in %2"), "ends in %2");
    EXPECT_EQ(DecodeFileNameParameter("%"), "%");
}

TEST(SafeFileNameTest, NumbersANameBeforeItsExtension) {
    EXPECT_EQ(NumberedFileName("cat.png", 0), "cat.png");
    // The number goes before the last dot, or at the end when there is none; 0 leaves the name
    // alone.
    EXPECT_EQ(NumberedFileName("cat.png", 1), "cat-1.png");
    EXPECT_EQ(NumberedFileName("archive.tar.gz", 12), "archive.tar-12.gz");
    EXPECT_EQ(NumberedFileName("README", 2), "README-2");
}

TEST(SafeFileNameTest, AcceptsOnlyUserNamesThatAreSafeFolderNames) {
    for (const std::string_view good : {"ann", "Ann.Smith", "user_1", "a-b", "9"}) {
        EXPECT_TRUE(IsValidUserName(good)) << good;
    }
    for (const std::string_view bad :
         {"", ".", "..", ".hidden", "-rf", "a/b", "a b", "ann:x", "é", "a\\b"}) {
        EXPECT_FALSE(IsValidUserName(bad)) << bad;
    }
    // 64 bytes are accepted and 65 are not.
    EXPECT_TRUE(IsValidUserName(std::string(64, 'a')));
    EXPECT_FALSE(IsValidUserName(std::string(65, 'a')));
}

} // namespace
} // namespace trelvo::standin

#include "common/Text.h"

#include <gtest/gtest.h>
#include <string>

namespace trelvo {
namespace {

// Every kind of character a terminal acts on or a layout reorders, each in
// the middle of a name, and the ones that are shown as they are.
TEST(Printable, EscapesWhatATerminalOrALayoutWouldActOnAndKeepsTheRest) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "a.jpg", "a.jpg"},
        {"letters of other scripts", "f\xc3\xbcr \xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x93\xb7.jpg",
         "f\xc3\xbcr \xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x93\xb7.jpg"},
        {"backslash", "C:\\Pictures\\a.jpg", "C:\\Pictures\\a.jpg"},
        {"line feed", "a\nb", "a\\x0ab"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"nul", std::string("a\0b", 3), "a\\x00b"},
        {"tab", "a\tb", "a\\x09b"},
        {"delete",
         "a\x7f"
         "b",
         "a\\x7fb"},
        {"C1 as UTF-8, first and last",
         "a\xc2\x80\xc2\x9b\xc2\x9f"
         "b",
         "a\\u0080\\u009b\\u009fb"},
        {"C1 as a raw byte",
         "a\x9b"
         "2Jb",
         "a\\x9b2Jb"},
        {"every raw byte of C1", "\x80\x85\x9f", "\\x80\\x85\\x9f"},
        {"a stray lead byte", "a\xc3", "a\\xc3"},
        {"an overlong form",
         "a\xc0\xaf"
         "b",
         "a\\xc0\\xafb"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"right-to-left override",
         "cat\xe2\x80\xae"
         "gpj.exe",
         "cat\\u202egpj.exe"},
        {"every embedding and override",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"every isolate", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u2066\\u2067\\u2068\\u2069"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        {"neighbours of the controls stay",
         "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xc2\xa0\\u2029\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.text), c.shown) << c.name;
    }
}

TEST(Printable, KeepsAtMostTheBytesAskedForAndNeverHalfACharacter) {
    EXPECT_EQ(Printable("abcdef", 3), "abc");
    // The cut falls inside "ü": the character goes whole or not at all.
    EXPECT_EQ(Printable("a\xc3\xbc"
                        "b",
                        2),
              "a");
    EXPECT_EQ(Printable("a\xc3\xbc"
                        "b",
                        3),
              "a\xc3\xbc");
    // The escape is counted in the bytes looked at, not in those shown.
    EXPECT_EQ(Printable("\n\n\n\n", 2), "\\x0a\\x0a");
    // A broken sequence at the cut is still shown, as bytes.
    EXPECT_EQ(Printable("a\xc3"
                        "b",
                        2),
              "a\\xc3");
}

} // namespace
} // namespace trelvo

#pragma once
// Small text helpers that the engine, the stand-in and the command line share.
// ASCII only: HTTP names, proxy rules and log lines need no locale.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo {

// `c` with an ASCII capital made small; every other byte as it is.
char LowerAscii(char c);

// Whether `a` and `b` are equal, ASCII letters compared without case.
bool EqualsNoCase(std::string_view a, std::string_view b);

// `text` without the spaces and tabs (or the characters of `spaces`) at
// either end.
std::string_view Trim(std::string_view text, std::string_view spaces = " \t");

// A number written in ASCII digits only, no sign, no space: "3x", "-1" and
// "" are none. One too large for 64 bits stands as the largest there is.
std::optional<std::uint64_t> DecimalNumber(std::string_view text);

// The value of an ASCII hex digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char32_t c) {
    if (c >= U'0' && c <= U'9') {
        return static_cast<int>(c - U'0');
    }
    if (c >= U'a' && c <= U'f') {
        return static_cast<int>(c - U'a') + 10;
    }
    if (c >= U'A' && c <= U'F') {
        return static_cast<int>(c - U'A') + 10;
    }
    return -1;
}

// The length of the valid UTF-8 sequence at the front of a non-empty `text`:
// 0 for a stray byte, an overlong form, a surrogate or a code past U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text);

// The character that begins `text` and how many bytes it takes; a length of
// 0 where those bytes are not UTF-8.
struct Utf8Character {
    std::size_t length = 0;
    char32_t code = 0;
};
Utf8Character DecodeUtf8(std::string_view text);

// Whether Printable writes the character as an escape: what a terminal acts
// on, or a text layout reorders or breaks at, rather than shows.
bool ShownEscaped(char32_t code);

// Characters in UTF-8 text: every byte but a continuation byte starts one.
std::size_t Utf8Length(std::string_view text);
// The first or the last `count` characters of UTF-8 text, never part of one.
std::string_view Utf8Head(std::string_view text, std::size_t count);
std::string_view Utf8Tail(std::string_view text, std::size_t count);

// `code`, a Unicode scalar value, in UTF-8 at the end of `out`.
void AppendUtf8(std::string& out, char32_t code);

// The character a UTF-16 surrogate pair stands for.
constexpr char32_t FromSurrogatePair(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Text from outside (a file's name, a server's words) on its way to a
// terminal, a log or a dialog's line: whatever could move the cursor, start a
// terminal command, break the line or turn the text around is written as an
// escape instead. A control character (C0, DEL, C1) and a byte that is not
// UTF-8 become "\xNN" (a character of two bytes or more "\u0085"), as do
// the bidirectional embeddings, overrides and isolates and the Unicode line
// and paragraph separators ("\u202e"). A backslash stays as it is: Windows
// paths are full of them. Of `text` no more than `maxBytes` bytes are
// looked at, never part of a character; an escape makes the result longer.
std::string Printable(std::string_view text, std::size_t maxBytes = std::string_view::npos);

} // namespace trelvo

/*
 * The decoding and escaping here rest on one strict judge of a UTF-8 sequence, DecodeUtf8.
 * Printable first cuts the text to its limit, then walks it by the length DecodeUtf8 reports, or
 * by one byte where that length is 0. Utf8Length, Utf8Head and Utf8Tail only tell continuation
 * bytes from the rest, so on malformed text they still finish, but count bytes that are no valid
 * characters. The views returned point into the caller's text and must not outlive it.
 */
#include "common/Text.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace trelvo {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view Trim(std::string_view text, std::string_view spaces) {
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) {
        return {};
    }
    // A character outside `spaces` is known to exist by now, so the second search cannot come back
    // as npos.
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

std::optional<std::uint64_t> DecimalNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr auto Largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the product never wraps: 1844674407370955161 followed by 5
        // is exactly the largest value, followed by 6 it saturates. Once there it stays, yet a
        // later non-digit still refuses the whole text.
        value = value > (Largest - digit) / 10 ? Largest : value * 10 + digit;
    }
    return value;
}

namespace {

bool StartsCharacter(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
}

} // namespace

std::size_t Utf8Length(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, StartsCharacter));
}

std::string_view Utf8Head(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t started = 0; end < text.size(); ++end) {
        // Stops at the start of character count + 1, not at the last one's lead byte, so the
        // continuation bytes of the last one are kept.
        if (StartsCharacter(text[end]) && started++ == count) {
            break;
        }
    }
    return text.substr(0, end);
}

std::string_view Utf8Tail(std::string_view text, std::size_t count) {
    std::size_t begin = text.size();
    while (begin > 0 && count > 0) {
        --begin;
        if (StartsCharacter(text[begin])) {
            --count;
        }
    }
    return text.substr(begin);
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // U+00E9 becomes C3 A9: its top five bits go into the lead byte, the low six into the
        // continuation byte.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

Utf8Character DecodeUtf8(std::string_view text) {
    // Read unchecked: callers must pass a non-empty text.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t min = 0;
    char32_t code = 0;
    if (lead < 0x80) {
        return {1, lead};
    }
    // C0 and C1 could only begin overlong forms, and F5 upwards only codes past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
        code = lead & 0x07u;
    } else {
        return {};
    }
    if (text.size() < length) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) {
            return {};
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 is overlong, F4 90 80 80 gives
    // 0x110000, and ED A0 80 gives the surrogate D800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {};
    }
    return {length, code};
}

std::size_t Utf8SequenceLength(std::string_view text) {
    return DecodeUtf8(text).length;
}

bool ShownEscaped(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
    // Room for the longest escape, six characters and the terminator: ShownEscaped picks nothing
    // above U+2069, so four hex digits are enough.
    char escape[8];
    static_cast<void>(std::snprintf(escape, sizeof escape, format, value));
    out += escape;
}

// The first `maxBytes` bytes of `text`, without a character cut in two.
std::string_view WholeCharacters(std::string_view text, std::size_t maxBytes) {
    if (maxBytes >= text.size()) {
        return text;
    }
    // Starts at the first byte left out and backs up to its character's lead. For "a" and U+00E9
    // with a limit of 2, the lead is at 1 and 1 + 2 passes the limit, so only "a" stays. Malformed
    // bytes are cut right at the limit.
    std::size_t lead = maxBytes;
    while (lead > 0 && !StartsCharacter(text[lead])) {
        --lead;
    }
    const std::size_t length = Utf8SequenceLength(text.substr(lead));
    return text.substr(0, length != 0 && lead + length > maxBytes ? lead : maxBytes);
}

} // namespace

std::string Printable(std::string_view text, std::size_t maxBytes) {
    text = WholeCharacters(text, maxBytes);
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const auto [length, code] = DecodeUtf8(text);
        if (length == 0) {
            // The cast keeps a negative char from being widened to ffffffNN. Only one byte is
            // dropped, so a valid character right after a broken sequence is still shown.
            AppendEscape(shown, "\\x%02x", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (!ShownEscaped(code)) {
            shown += text.substr(0, length);
        } else if (length == 1) {
            AppendEscape(shown, "\\x%02x", static_cast<unsigned>(code));
        } else {
            AppendEscape(shown, "\\u%04x", static_cast<unsigned>(code));
        }
        text.remove_prefix(length);
    }
    return shown;
}

} // namespace trelvo

#include "common/Text.h"

#include <algorithm>
#include <limits>

namespace trelvo {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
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
        value = value > (Largest - digit) / 10 ? Largest : value * 10 + digit;
    }
    return value;
}

std::string Printable(std::string_view text, std::size_t maxBytes) {
    std::string shown(text.substr(0, maxBytes));
    std::ranges::replace_if(
        shown,
        [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        },
        '?');
    return shown;
}

} // namespace trelvo

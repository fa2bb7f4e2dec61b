#pragma once
// Windows' wide text and the UTF-8 of everything else meet here.

#include <climits>
#include <string>
#include <string_view>
#include <windows.h>

namespace trelvo {

// Both give an empty text for an empty, oversized or undecodable one.
inline std::wstring FromUtf8(std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    if (needed > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
    }
    return wide;
}

// Into any code page Windows knows, such as the thread's ANSI one, whose
// missing characters become its default character.
inline std::string FromWide(std::wstring_view text, UINT codePage) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) {
        ::WideCharToMultiByte(codePage, 0, text.data(), length, narrow.data(), needed, nullptr,
                              nullptr);
    }
    return narrow;
}

inline std::string ToUtf8(std::wstring_view text) {
    return FromWide(text, CP_UTF8);
}

} // namespace trelvo

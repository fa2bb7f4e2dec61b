#pragma once
// The status line's text fitted to its box with the box's own font: as many
// lines as the box holds of the whole text, or, when that does not fit, the
// brief wording, its end elided as a last resort. The control's window text
// stays the whole, which is what assistive tools read.

#include <string>
#include <string_view>
#include <vector>
#include <windows.h>

namespace trelvo::win32 {

struct StatusFit {
    std::vector<std::wstring> lines;
    bool showsWhole = true;
};

// `dc` has the status line's font selected; `box` is the size the text may
// fill. `brief` may be empty: the whole is then as short as it gets.
StatusFit FitStatus(HDC dc, std::wstring_view whole, std::wstring_view brief, SIZE box);

// The height of one line of the font selected into `dc`.
int StatusLineHeight(HDC dc);

} // namespace trelvo::win32

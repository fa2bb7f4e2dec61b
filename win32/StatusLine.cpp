#include "win32/StatusLine.h"

#include <algorithm>

namespace trelvo::win32 {
namespace {

constexpr std::wstring_view Ellipsis = L"\u2026";

int TextWidth(HDC dc, std::wstring_view text) {
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
}

// How many of the first characters of `text` fit in `width` pixels.
std::size_t Fitting(HDC dc, std::wstring_view text, int width) {
    int fit = 0;
    SIZE size{};
    if (width <= 0 || ::GetTextExtentExPointW(dc, text.data(), static_cast<int>(text.size()), width,
                                              &fit, nullptr, &size) == 0) {
        return 0;
    }
    return static_cast<std::size_t>(std::max(fit, 0));
}

// A cut at `at` must not part a surrogate pair.
std::size_t WholeCharacters(std::wstring_view text, std::size_t at) {
    if (at > 0 && at < text.size() && IS_LOW_SURROGATE(text[at])) {
        --at;
    }
    return at;
}

std::wstring_view Trimmed(std::wstring_view text) {
    const std::size_t first = text.find_first_not_of(L' ');
    if (first == std::wstring_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(L' ') - first + 1);
}

struct Wrapped {
    std::vector<std::wstring> lines;
    std::size_t rest = std::wstring_view::npos; // where what did not fit begins
};

// The first lines of `text`, at most `maxLines` of at most `width` pixels,
// broken between words, and inside a word only when it is longer than a line.
Wrapped Wrap(HDC dc, std::wstring_view text, int width, int maxLines) {
    Wrapped wrapped;
    std::size_t at = text.find_first_not_of(L' ');
    while (at != std::wstring_view::npos && at < text.size()) {
        if (static_cast<int>(wrapped.lines.size()) >= maxLines) {
            wrapped.rest = at;
            break;
        }
        const std::wstring_view left = text.substr(at);
        const std::size_t fit = Fitting(dc, left, width);
        std::size_t end = left.size();
        if (fit < left.size()) {
            const std::size_t space = left[fit] == L' ' ? fit : left.rfind(L' ', fit);
            end = space != std::wstring_view::npos && space > 0
                      ? space
                      : WholeCharacters(left, std::max<std::size_t>(fit, 1));
        }
        wrapped.lines.emplace_back(Trimmed(left.substr(0, end)));
        at = text.find_first_not_of(L' ', at + end);
    }
    return wrapped;
}

// The line as wide as `width` allows, its end given way to an ellipsis.
std::wstring Elided(HDC dc, std::wstring_view text, int width) {
    if (TextWidth(dc, text) <= width) {
        return std::wstring(text);
    }
    const std::size_t fit =
        WholeCharacters(text, Fitting(dc, text, width - TextWidth(dc, Ellipsis)));
    std::wstring line(Trimmed(text.substr(0, fit)));
    return line + std::wstring(Ellipsis);
}

} // namespace

int StatusLineHeight(HDC dc) {
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    return std::max<int>(metrics.tmHeight, 1);
}

StatusFit FitStatus(HDC dc, std::wstring_view whole, std::wstring_view brief, SIZE box) {
    const int maxLines = std::max(1, static_cast<int>(box.cy) / StatusLineHeight(dc));
    Wrapped lines = Wrap(dc, whole, box.cx, maxLines);
    if (lines.rest == std::wstring_view::npos) {
        return {std::move(lines.lines), true};
    }
    const std::wstring_view shown = brief.empty() ? whole : brief;
    lines = Wrap(dc, shown, box.cx, maxLines);
    if (lines.rest != std::wstring_view::npos) {
        // Not even the brief wording fits: its end gives way, since it
        // begins with the file and the reason.
        lines = Wrap(dc, shown, box.cx, maxLines - 1);
        lines.lines.push_back(
            Elided(dc, Trimmed(shown.substr(std::min(lines.rest, shown.size()))), box.cx));
    }
    return {std::move(lines.lines), false};
}

} // namespace trelvo::win32

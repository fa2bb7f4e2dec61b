/*
 * Builds the two wordings of a status and the shortened file names used in them.
 */
#include "dialogmodel/StatusText.h"

#include "common/Text.h"

namespace trelvo {

StatusText Briefly(std::string whole, std::string brief) {
    if (brief == whole) {
        brief.clear();
    }
    return {std::move(whole), std::move(brief)};
}

std::string BriefFileName(std::string_view name) {
    constexpr std::size_t Head = 6;
    constexpr std::size_t Tail = 10;
    // A cut name takes 6 + 1 + 10 = 17 characters, so cutting one of 17 gains nothing.
    if (Utf8Length(name) <= Head + Tail + 1) {
        return std::string(name);
    }
    return std::string(Utf8Head(name, Head)) + "\u2026" + std::string(Utf8Tail(name, Tail));
}

} // namespace trelvo

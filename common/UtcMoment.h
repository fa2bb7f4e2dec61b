#pragma once
// A moment in UTC from the fields of a written date, as HTTP dates and
// trelvo-upload's journal write them, each field in digits at a fixed place.

#include "common/Text.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace trelvo {

// The `length` digits at `at` in `text`; nothing when any is not a digit.
inline std::optional<int> FixedDigits(std::string_view text, std::size_t at, std::size_t length) {
    if (at + length > text.size() || length > 9) {
        return std::nullopt;
    }
    const auto value = DecimalNumber(text.substr(at, length));
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

// Nothing when the fields name no moment (31 February, 24:00); a leap
// second's :60 counts as the next minute's first.
inline std::optional<std::chrono::sys_seconds>
UtcMoment(std::optional<int> year, std::optional<int> month, std::optional<int> day,
          std::optional<int> hour, std::optional<int> minute, std::optional<int> second) {
    using namespace std::chrono;
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *day < 1 ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year{*year},
                              std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    return sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
}

} // namespace trelvo

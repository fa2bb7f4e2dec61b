#pragma once
// When a file that failed is sent again, and after how long. A file is tried
// again only when the server cannot have stored it: a second request for a
// picture the server may already hold would put it in the account twice.

#include "upload/AbortSignal.h"
#include "upload/TransferOutcome.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace trelvo {

// Tries after the first; the dialogs use the default, trelvo-upload --retries.
inline constexpr int DefaultRetries = 3;
inline constexpr int MaxRetries = 10;

// The longest Retry-After that is waited out; a server that asks for longer
// is told to the user instead.
inline constexpr std::chrono::seconds LongestServerWait{60};

struct RetryDecision {
    bool retry = false;
    // What the server asked for, when it asked; never less than the back-off.
    std::optional<std::chrono::seconds> serverWait{};

    bool operator==(const RetryDecision&) const = default;
};

// The one rule: what went wrong, and how much of the request went out.
RetryDecision DecideRetry(const TransferOutcome& outcome);

// The wait before the try after `retry` retries (1 for the first): 1 s, 2 s,
// 4 s and on, each moved by `jitter` (from -1 to 1) within ±20 %, and never
// shorter than what the server asked for.
std::chrono::milliseconds RetryDelay(int retry, double jitter,
                                     std::optional<std::chrono::seconds> serverWait);

// A Retry-After value, in seconds or as an HTTP date, as a wait from `now`;
// nothing when it is neither. A date in the past asks for no wait.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Where the run waits between tries, and where its jitter comes from. Tests
// pass their own, so that a back-off is checked without being waited out.
class RetryPacing {
public:
    virtual ~RetryPacing() = default;
    // Waits `delay`; false as soon as `abort` is seen set (within 50 ms).
    virtual bool wait(std::chrono::milliseconds delay, const AbortSignal& abort) = 0;
    // A value from -1 to 1.
    virtual double jitter() = 0;

protected:
    RetryPacing() = default;
    RetryPacing(const RetryPacing&) = default;
    RetryPacing& operator=(const RetryPacing&) = default;
};

// The steady clock and a random jitter.
RetryPacing& SystemRetryPacing();

} // namespace trelvo

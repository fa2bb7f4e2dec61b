#include "upload/RetryPolicy.h"

#include "common/UtcMoment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

namespace trelvo {
namespace {

using namespace std::chrono;

// The statuses by which a server says "not now" without having taken anything.
constexpr int RequestTimeout = 408;
constexpr int TooManyRequests = 429;
constexpr int ServiceUnavailable = 503;

constexpr milliseconds FirstBackOff{1000};
constexpr double JitterShare = 0.2;
// As every other wait of the engine looks at the abort flag.
constexpr milliseconds AbortPollInterval{50};
// A wait no server means: past it, a number is read as "very long".
constexpr std::int64_t LongestParsedWait = std::int64_t{1} << 31;

bool AsksToWait(int status) {
    return status == RequestTimeout || status == TooManyRequests || status == ServiceUnavailable;
}

// IMF-fixdate, the one form HTTP/1.1 servers send: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<sys_seconds> HttpDate(std::string_view text) {
    constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto month = std::ranges::find(months, text.substr(8, 3));
    if (month == months.end()) {
        return std::nullopt;
    }
    return UtcMoment(FixedDigits(text, 12, 4), static_cast<int>(month - months.begin()) + 1,
                     FixedDigits(text, 5, 2), FixedDigits(text, 17, 2), FixedDigits(text, 20, 2),
                     FixedDigits(text, 23, 2));
}

class SystemPacing final : public RetryPacing {
public:
    bool wait(milliseconds delay, const AbortSignal& abort) override {
        const auto until = steady_clock::now() + delay;
        while (!abort.load()) {
            const auto now = steady_clock::now();
            if (now >= until) {
                return true;
            }
            std::this_thread::sleep_for(
                std::min<steady_clock::duration>(until - now, AbortPollInterval));
        }
        return false;
    }

    double jitter() override {
        const std::lock_guard lock(m_mutex);
        return std::uniform_real_distribution<double>(-1.0, 1.0)(m_random);
    }

private:
    std::mutex m_mutex; // the dialog's and a test's runs may share it
    // Jitter only spreads out the clients a failure struck at once; the clock
    // tells them apart well enough, and needs no instruction a processor or
    // an emulator may lack, as a random device may.
    std::mt19937_64 m_random{
        static_cast<std::uint64_t>(steady_clock::now().time_since_epoch().count())};
};

} // namespace

RetryDecision DecideRetry(const TransferOutcome& outcome) {
    switch (outcome.kind) {
    case FileOutcome::NoConnection:
    case FileOutcome::ProxyUnreachable:
        // Refused, unreachable, or a look-up that failed for now; a name that
        // does not exist will not exist a second later either, and a proxy
        // that let the connect's whole budget pass is not waited for again.
        return {.retry = !outcome.nameNotFound && !outcome.connectTimedOut};
    case FileOutcome::CutShort:
        // Broken off before the request was whole, with no word from the
        // server: it cannot have stored a picture it never had whole.
        return {.retry = outcome.sent != RequestSent::Whole && outcome.httpStatus == 0};
    case FileOutcome::HttpError:
        if (!AsksToWait(outcome.httpStatus)) {
            return {};
        }
        if (outcome.retryAfter && *outcome.retryAfter > LongestServerWait) {
            return {.retry = false, .serverWait = outcome.retryAfter};
        }
        return {.retry = true, .serverWait = outcome.retryAfter};
    default:
        // A marker reply, any other answer, a file fault, a connect that used
        // its whole budget, and a request sent whole: never again by itself.
        return {};
    }
}

milliseconds RetryDelay(int retry, double jitter, std::optional<seconds> serverWait) {
    const int doublings = std::clamp(retry - 1, 0, 16);
    const double base =
        static_cast<double>(FirstBackOff.count()) * static_cast<double>(1 << doublings);
    const double moved = base * (1.0 + JitterShare * std::clamp(jitter, -1.0, 1.0));
    // Rounded, not cut: 1000 × 0.8 may come out a hair under 800 where
    // doubles are worked in wider registers (x87).
    const milliseconds backOff{std::llround(moved)};
    return serverWait ? std::max<milliseconds>(backOff, *serverWait) : backOff;
}

std::optional<seconds> ParseRetryAfter(std::string_view value, system_clock::time_point now) {
    if (const auto count = DecimalNumber(value)) {
        return seconds{static_cast<std::int64_t>(
            std::min(*count, static_cast<std::uint64_t>(LongestParsedWait)))};
    }
    const auto date = HttpDate(value);
    if (!date) {
        return std::nullopt;
    }
    const auto left = duration_cast<seconds>(*date - now);
    return std::clamp(left, seconds{0}, seconds{LongestParsedWait});
}

RetryPacing& SystemRetryPacing() {
    static SystemPacing pacing;
    return pacing;
}

} // namespace trelvo

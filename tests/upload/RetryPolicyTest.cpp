/*
 * Table-driven tests pin down when a failed upload may be tried again, how long to wait first, and
 * what the user is told about it. The Outcome helper builds the results that go into the retry
 * decision and the text functions, while the delay and header tests pass plain values. The tests
 * share no state and read no clock, so they need no particular order.
 */
#include "upload/RetryPolicy.h"

#include "upload/RunText.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using O = FileOutcome;
using S = RequestSent;

// Fills in what the cases vary and leaves the other fields at their defaults; a test that needs
// nameNotFound or connectTimedOut sets it on the returned value. A status of 0 stands for no HTTP
// status, which matters for CutShort: with 0 it may be retried, with 200 an answer had begun and
// it may not.
TransferOutcome Outcome(O kind, S sent, int status = 0,
                        std::optional<seconds> retryAfter = std::nullopt) {
    TransferOutcome outcome{kind, status};
    outcome.sent = sent;
    outcome.retryAfter = retryAfter;
    return outcome;
}

// Every way a try can end, and whether the picture may go again: only when
// the server cannot have stored it.
TEST(DecideRetry, RetriesOnlyWhatTheServerCannotHaveStored) {
    // Kind and sent match the plain "refused or unreachable" row, so the flag alone turns the
    // decision from true to false. The slowProxy case does the same for the proxy.
    TransferOutcome unknownName = Outcome(O::NoConnection, S::Nothing);
    unknownName.nameNotFound = true;
    TransferOutcome slowProxy = Outcome(O::ProxyUnreachable, S::Nothing);
    slowProxy.connectTimedOut = true;
    // The longest server wait still accepted is 60 s: 60 gives {true, 60s}, 61 gives {false, 61s},
    // with the wait kept in the refusal. A ProcessingError is refused even with 429 and a 40 s
    // wait, and there the expected decision carries no wait.
    const struct {
        const char* what;
        TransferOutcome outcome;
        RetryDecision decision;
    } cases[] = {
        {"refused or unreachable", Outcome(O::NoConnection, S::Nothing), {true}},
        {"a name that does not exist", unknownName, {false}},
        {"the proxy refused", Outcome(O::ProxyUnreachable, S::Nothing), {true}},
        {"the proxy's connect budget used up", slowProxy, {false}},
        {"the connect budget used up", Outcome(O::TimedOut, S::Nothing), {false}},
        {"broken off in the body", Outcome(O::CutShort, S::Part), {true}},
        {"broken off with an answer begun", Outcome(O::CutShort, S::Part, 200), {false}},
        {"no answer to the whole request", Outcome(O::MayHaveBeenStored, S::Whole), {false}},
        {"a send that stalled", Outcome(O::TimedOut, S::Part), {false}},
        {"503", Outcome(O::HttpError, S::Whole, 503), {true}},
        {"408 before the end", Outcome(O::HttpError, S::Part, 408), {true}},
        {"429 asking 30 s", Outcome(O::HttpError, S::Whole, 429, 30s), {true, 30s}},
        {"503 asking 60 s", Outcome(O::HttpError, S::Whole, 503, 60s), {true, 60s}},
        {"503 asking 61 s", Outcome(O::HttpError, S::Whole, 503, 61s), {false, 61s}},
        {"500", Outcome(O::HttpError, S::Whole, 500), {false}},
        {"413", Outcome(O::HttpError, S::Part, 413), {false}},
        {"a redirect", Outcome(O::Redirect, S::Whole, 302), {false}},
        {"a marker with 429", Outcome(O::ProcessingError, S::Whole, 429, 40s), {false}},
        {"a rejected login", Outcome(O::LoginRejected, S::Whole, 403), {false}},
        {"not HTTP", Outcome(O::BadReply, S::Whole), {false}},
        {"a head too long", Outcome(O::ReplyHeadTooLong, S::Whole, 200), {false}},
        {"an unreadable coding", Outcome(O::UnreadableCoding, S::Whole, 200), {false}},
        {"a missing file", Outcome(O::FileNotFound, S::Nothing), {false}},
        {"changed while sent", Outcome(O::ChangedWhileSent, S::Part), {false}},
        {"cancelled", Outcome(O::CancelledWhileSending, S::Part), {false}},
        {"a proxy login", Outcome(O::ProxyLoginRequired, S::Whole, 407), {false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecideRetry(c.outcome), c.decision) << c.what;
    }
}

TEST(RetryDelay, DoublesWithinItsJitterAndNeverUndercutsTheServer) {
    // Retries count from 1 and the base is 1000 ms doubled per retry, then scaled by 1 + 0.2 ×
    // jitter, with jitter held to -1..1. Retry 2 with jitter 7.0 is 2000 × 1.2 = 2400 ms.
    const struct {
        int retry;
        double jitter;
        // A lower bound applied after the jitter, not an addition: retry 3 at -1.0 comes to 3200
        // ms, which stands against 3 s but is raised to 4000 ms by 4 s. A wait of 0 s changes
        // nothing.
        std::optional<seconds> server;
        milliseconds delay;
    } cases[] = {
        {1, 0.0, std::nullopt, 1000ms}, {2, 0.0, std::nullopt, 2000ms},
        {3, 0.0, std::nullopt, 4000ms}, {1, -1.0, std::nullopt, 800ms},
        {3, 1.0, std::nullopt, 4800ms}, {2, 7.0, std::nullopt, 2400ms}, // jitter held to ±20 %
        {1, 1.0, 5s, 5000ms},           {3, -1.0, 3s, 3200ms},
        {3, -1.0, 4s, 4000ms}, // jitter never shortens the server's wait
        {2, 0.5, 0s, 2200ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryDelay(c.retry, c.jitter, c.server), c.delay) << c.retry << " " << c.jitter;
    }
}

TEST(ParseRetryAfter, TakesSecondsAndHttpDates) {
    // Sun, 03 Jan 2027 19:40:00 GMT
    const auto now = sys_days{2027y / January / 3} + 19h + 40min;
    const struct {
        std::string_view value;
        // nullopt means the value could not be read, which differs from 0s, a valid "now". A
        // number too big for 64 bits is still a wait, capped at 2^31 s, so it cannot pass for a
        // missing or short one.
        std::optional<seconds> wait;
    } cases[] = {
        {"0", 0s},
        {"40", 40s},
        {"120", 120s},
        {"99999999999999999999", seconds{std::int64_t{1} << 31}},
        {"Sun, 03 Jan 2027 19:40:40 GMT", 40s},
        {"Sun, 03 Jan 2027 21:40:00 GMT", 7200s},
        {"Sun, 03 Jan 2027 19:00:00 GMT", 0s}, // past: go ahead
        {"Sun, 31 Feb 2027 19:40:40 GMT", std::nullopt},
        {"Sun, 03 Jan 2027 19:40:40 CET", std::nullopt},
        {"Sunday, 03-Jan-27 19:40:40 GMT", std::nullopt},
        {"-5", std::nullopt},
        {"5 s", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait) << c.value;
    }
}

TEST(TransferOutcomeText, AServerWaitIsSaidWhereTheUserNeedsIt) {
    EXPECT_EQ(to_string(Outcome(O::HttpError, S::Whole, 503, 300s)),
              "the server answered with an error (HTTP 503); the server asks to be tried again "
              "in 5 min");
    // The remark on failed logins depends on the status: 429 adds it, 503 with the same wait does
    // not.
    EXPECT_EQ(ServerWaitNote(Outcome(O::ProcessingError, S::Whole, 429, 40s)),
              "the server asks to wait 40 s (too many failed logins)");
    EXPECT_EQ(ServerWaitNote(Outcome(O::ProcessingError, S::Whole, 503, 40s)),
              "the server asks to wait 40 s");
    // The note is empty for HttpError, whose wait to_string puts in its own text, as in the 503
    // case above.
    EXPECT_EQ(ServerWaitNote(Outcome(O::HttpError, S::Whole, 429, 40s)), "");
    // This outcome must not get the "was not uploaded: " opening that CutShort gets below, since
    // the server may hold the picture.
    EXPECT_EQ(OutcomeSentence(Outcome(O::MayHaveBeenStored, S::Whole)),
              "was sent whole, but no answer came, so it may have been stored");
    EXPECT_EQ(OutcomeSentence(Outcome(O::CutShort, S::Part)),
              "was not uploaded: the connection broke off");
}

// The lines both front ends show of a wait; the server's own wait is said
// once, as the wait, not again in the reason.
TEST(TransferOutcomeText, TheWaitsAreToldOnceInTheSameWords) {
    // The attempt number is that of the try about to start, so 4 of 4 still announces a retry.
    const RetryNotice busy{.attempt = 4,
                           .attempts = 4,
                           .delay = 5000ms,
                           .reason = Outcome(O::HttpError, S::Whole, 503, 5s)};
    EXPECT_EQ(
        RetryLine("b.jpg", busy),
        "Retrying b.jpg in 5 s: the server answered with an error (HTTP 503) (attempt 4 of 4)");
    // A wait below one second must not read as "0 s"; 847 ms shows as 1 s.
    const RetryNotice broken{
        .attempt = 2, .attempts = 4, .delay = 847ms, .reason = Outcome(O::CutShort, S::Part)};
    EXPECT_EQ(RetryLine("b.jpg", broken),
              "Retrying b.jpg in 1 s: the connection broke off (attempt 2 of 4)");
    EXPECT_EQ(CancelGraceLine("b.jpg", 2000ms),
              "Cancelling: waiting up to 2 s for the server's answer to b.jpg");
}

} // namespace
} // namespace trelvo

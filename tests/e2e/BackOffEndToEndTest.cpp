// The engine against trelvo-standin's login back-off: a marker reply that asks
// the client to wait. It is told as the server's processing error with the
// wait beside it, and never tried again, since each guess lengthens the lock.

#include "tests/support/RunningStandin.h"
#include "upload/UploadWorker.h"

#include <gtest/gtest.h>

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

class OutcomeLog final : public RunObserver {
public:
    void retryScheduled(std::size_t /*index*/, const RetryNotice& /*notice*/) override {
        ++retries;
    }
    void fileFinished(std::size_t /*index*/, const TransferOutcome& outcome) override {
        outcomes.push_back(outcome);
    }
    int retries = 0;
    std::vector<TransferOutcome> outcomes;
};

TEST(BackOffEndToEnd, TheLoginBackOffIsToldWithItsWaitAndNeverRetried) {
    RunningStandin server([](standin::StandinSettings& settings) {
        settings.logins.freeFailuresPerAccount = 1;
        settings.logins.firstWait = 40s;
        settings.logins.longestWait = 40s;
    });
    server.addAccount("ann", "ann's password");
    TempDir dir;
    const std::vector<std::filesystem::path> files{dir.write("a.png", "picture")};
    const std::atomic<bool> abort{false};
    RunOptions options{TransferTimeouts{5s, 5s, 10s}};
    options.retries = DefaultRetries;
    OutcomeLog log;
    for (int guess = 0; guess < 3; ++guess) {
        UploadAllFiles(log, {files, "ann", "a wrong guess", EndpointOf(server.endpoint())}, abort,
                       options);
    }
    ASSERT_EQ(log.outcomes.size(), 3u);
    EXPECT_EQ(log.outcomes[0].kind, FileOutcome::LoginRejected);
    const TransferOutcome& waiting = log.outcomes.back();
    EXPECT_EQ(waiting.kind, FileOutcome::ProcessingError);
    EXPECT_EQ(waiting.httpStatus, 429);
    ASSERT_TRUE(waiting.retryAfter.has_value());
    EXPECT_GT(*waiting.retryAfter, 30s);
    EXPECT_LE(*waiting.retryAfter, 40s);
    EXPECT_TRUE(ServerWaitNote(waiting).starts_with("the server asks to wait "));
    EXPECT_TRUE(ServerWaitNote(waiting).ends_with(" s (too many failed logins)"));
    EXPECT_EQ(log.retries, 0);
    EXPECT_TRUE(server.files("ann").empty());
}

} // namespace
} // namespace trelvo::test

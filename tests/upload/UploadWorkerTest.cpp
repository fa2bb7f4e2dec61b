#include "upload/UploadWorker.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingView.h"
#include "tests/support/WaitUntil.h"
#include "upload/platform/Platform.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using test::Acting;
using test::Behaviour;
using test::Replying;

// Built anew in each test, so events and connection counts start from nothing. The abort flag is
// atomic because a test may set it from a second thread while run() blocks.
struct RunFixture {
    test::TempDir dir;
    test::LoopbackServer server;
    std::atomic<bool> abort{false};
    test::RecordingView view;

    RunEnd run(const std::vector<std::filesystem::path>& files) {
        return UploadAllFiles(view, {files, "ann", "pw", server.uploadEndpoint()}, abort,
                              TransferTimeouts{2s, 2s, 2s});
    }
};

TEST(UploadAllFiles, AnEmptyListCompletesWithoutAConnection) {
    RunFixture f;
    EXPECT_EQ(f.run({}), RunEnd::Completed);
    EXPECT_EQ(f.view.events(), (std::vector<std::string>{
                                   "range 0 1", "pos 0",
                                   "message Trelvo upload Status: Upload complete.", "end 1"}));
    EXPECT_EQ(f.server.connections(), 0u);
}

// The range ends at ten steps per file plus one, so two files give 21 and an empty list gives 1.
// The last position is 20, one short of the end. Names are shown lower-cased.
TEST(UploadAllFiles, EveryFileInTurnThenCompletion) {
    RunFixture f;
    const std::vector<std::filesystem::path> files{f.dir.write("One.JPG", "1"),
                                                   f.dir.write("two.png", "2")};
    EXPECT_EQ(f.run(files), RunEnd::Completed);
    const auto events = f.view.events();
    EXPECT_EQ(events.front(), "range 0 21");
    EXPECT_NE(std::find(events.begin(), events.end(), "status Uploading one.jpg"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "status Uploading two.png"), events.end());
    EXPECT_EQ(f.view.positions().back(), 20);
    EXPECT_EQ(events.back(), "end 1");
    EXPECT_EQ(f.server.connections(), 2u);
}

TEST(UploadAllFiles, AFailedFileStopsTheRunAndLeavesTheRestUnsent) {
    RunFixture f;
    const std::vector<std::filesystem::path> files{
        f.dir.write("a.jpg", "1"), f.dir.path() + "/gone.jpg", f.dir.write("c.jpg", "3")};
    EXPECT_EQ(f.run(files), RunEnd::Failed);
    const auto events = f.view.events();
    EXPECT_EQ(events.back(), "idle");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.starts_with("message"); }),
              0);
    // Only a.jpg reached the server: the missing file fails before a connection is opened, and
    // c.jpg is not tried.
    EXPECT_EQ(f.server.connections(), 1u);
    // The status line names the file that failed, and why.
    EXPECT_EQ(events[events.size() - 3], "status Uploading gone.jpg");
    EXPECT_EQ(events[events.size() - 2],
              "status gone.jpg was not uploaded: " + to_string(f.view.outcomes().back()));
}

// A Cancel that arrives while the reply to the last file is awaited: accepted,
// so the run ends with "Upload aborted." rather than "Upload complete.".
TEST(UploadAllFiles, CancelWhileTheReplyIsAwaitedGivesTheAbortEnd) {
    RunFixture f;
    Behaviour held; // the answer waits until the Cancel is in
    held.holdReply = true;
    f.server.setBehaviour(held);
    // The abort flag must be set before the reply is released, or the run could finish as
    // Completed first. The release happens even if the wait times out, so the server is not left
    // holding the reply.
    std::thread canceller([&] {
        if (f.server.waitForHeldReply(10s)) {
            f.abort = true;
        }
        f.server.releaseReply();
    });
    EXPECT_EQ(f.run({f.dir.write("a.jpg", "1")}), RunEnd::Aborted);
    f.abort = true;
    // The thread uses the fixture by reference, so it has to end before the fixture is destroyed.
    canceller.join();
    const auto events = f.view.events();
    EXPECT_EQ(events[events.size() - 2], "message Trelvo upload Status: Upload aborted.");
    EXPECT_EQ(events.back(), "end 2");
    ASSERT_EQ(f.view.outcomes().size(), 1u);
    // The abort does not undo the file: its outcome stays Accepted with status 200 although the
    // run counts as Aborted.
    EXPECT_EQ(f.view.outcomes()[0], (TransferOutcome{FileOutcome::Accepted, 200}));
}

// Waits that are written down instead of waited, with the jitter a test chooses.
class FakePacing final : public RetryPacing {
public:
    bool wait(std::chrono::milliseconds delay, const AbortSignal& abort) override {
        const std::lock_guard lock(m_mutex);
        m_waits.push_back(delay);
        if (cancelDuringWait) {
            cancelDuringWait->store(true);
        }
        if (onWait) {
            onWait();
        }
        return !abort.load();
    }
    double jitter() override { return jitterValue; }
    std::vector<std::chrono::milliseconds> waits() const {
        const std::lock_guard lock(m_mutex);
        return m_waits;
    }

    double jitterValue = 0.0;
    std::atomic<bool>* cancelDuringWait = nullptr; // a Cancel pressed while it waits
    std::function<void()> onWait;                  // what the world does meanwhile

private:
    mutable std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_waits;
};

// What the engine says of each file and each wait, in its own terms.
class RetryLog final : public RunObserver {
public:
    void retryScheduled(std::size_t index, const RetryNotice& notice) override {
        notices.emplace_back(index, notice);
    }
    void cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) override {
        graces.emplace_back(index, grace);
        graceStarted = true;
    }
    void fileFinished(std::size_t /*index*/, const TransferOutcome& outcome) override {
        outcomes.push_back(outcome);
    }
    std::vector<std::pair<std::size_t, RetryNotice>> notices;
    std::vector<std::pair<std::size_t, std::chrono::milliseconds>> graces;
    std::vector<TransferOutcome> outcomes;
    std::atomic<bool> graceStarted{false}; // for a test thread to wait on
};

struct RetryFixture {
    test::TempDir dir;
    test::LoopbackServer server;
    std::atomic<bool> abort{false};
    FakePacing pacing;
    RetryLog log;

    RunEnd run(const std::vector<std::filesystem::path>& files, int retries = DefaultRetries,
               bool keepGoing = false,
               const std::optional<UploadEndpoint>& elsewhere = std::nullopt) {
        RunOptions options{TransferTimeouts{2s, 2s, 2s}};
        options.retries = retries;
        options.keepGoing = keepGoing;
        options.pacing = &pacing;
        options.transfer.cancelGrace = 300ms;
        const UploadEndpoint endpoint = elsewhere.value_or(server.uploadEndpoint());
        return UploadAllFiles(log, {files, "ann", "pw", endpoint}, abort, options);
    }
};

// A port where nothing listens yet: connections to it are refused until a
// server is started there.
struct LatePort {
    LatePort()
        : port(test::LoopbackServer().port()) {}
    void open(const std::vector<Behaviour>& script) {
        server = std::make_unique<test::LoopbackServer>(script.back(), "127.0.0.1", port);
        server->setScript(script);
    }
    UploadEndpoint endpoint() const {
        const std::string authority = "127.0.0.1:" + std::to_string(port);
        return {"127.0.0.1", port, authority};
    }
    std::uint16_t port;
    std::unique_ptr<test::LoopbackServer> server;
};

// Reset well inside the body: the client is still sending, so the request
// was surely never whole.
Behaviour ResetInTheBody() {
    Behaviour behaviour = Acting(Behaviour::Action::ResetEarly, std::size_t{64} * 1024);
    behaviour.receiveBuffer = 16 * 1024;
    return behaviour;
}

// A refused connection, a reset in the body and a 503 that names its wait:
// each leaves nothing stored, so the picture goes again, after 1 s, 2 s,
// then the server's 5 s over the 4 s back-off, and is stored once.
TEST(UploadAllFilesRetries, WhatCannotHaveBeenStoredGoesAgainAfterItsWait) {
    RetryFixture f;
    LatePort late;
    f.pacing.onWait = [&] {
        if (!late.server) {
            late.open({ResetInTheBody(),
                       Replying("HTTP/1.1 503 Busy\r\nRetry-After: 5\r\nContent-Length: 0\r\n\r\n"),
                       Behaviour{}});
        }
    };
    const auto picture = f.dir.write("b.jpg", std::string(std::size_t{4} << 20, 'b'));
    EXPECT_EQ(f.run({picture}, DefaultRetries, false, late.endpoint()), RunEnd::Completed);
    EXPECT_EQ(f.pacing.waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 5000ms}));
    ASSERT_EQ(f.log.notices.size(), 3u);
    for (std::size_t i = 0; i < f.log.notices.size(); ++i) {
        EXPECT_EQ(f.log.notices[i].second.attempt, static_cast<int>(i) + 2);
        EXPECT_EQ(f.log.notices[i].second.attempts, 4);
    }
    EXPECT_EQ(f.log.notices[0].second.reason.kind, FileOutcome::NoConnection);
    EXPECT_EQ(f.log.notices[1].second.reason.kind, FileOutcome::CutShort);
    EXPECT_EQ(f.log.notices[2].second.reason, (TransferOutcome{FileOutcome::HttpError, 503}));
    ASSERT_EQ(f.log.outcomes.size(), 1u);
    EXPECT_TRUE(f.log.outcomes[0].accepted());
    EXPECT_EQ(late.server->connections(), 3u);
    EXPECT_EQ(late.server->storedCount("b.jpg"), 1);
}

// What the server may have kept, what it refused for good and what it asked
// to wait too long for: one try each, whatever the retries allow.
TEST(UploadAllFilesRetries, NothingTheServerMayHoldOrRefusedForGoodIsSentAgain) {
    const struct {
        const char* what;
        Behaviour first;
        FileOutcome outcome;
        int stored;
    } cases[] = {
        {"closed after the whole request", Acting(Behaviour::Action::CloseSilently),
         FileOutcome::MayHaveBeenStored, 1},
        {"reset after the whole request", Acting(Behaviour::Action::Reset),
         FileOutcome::MayHaveBeenStored, 1},
        {"no answer in time", Acting(Behaviour::Action::NeverReply), FileOutcome::MayHaveBeenStored,
         1},
        {"a cut answer", Replying("HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\nstor"),
         FileOutcome::MayHaveBeenStored, 1},
        {"the login back-off",
         Replying("HTTP/1.1 429 Too Many\r\nRetry-After: 40\r\nContent-Length: 15\r\n\r\n"
                  "TGERROR PROCESS"),
         FileOutcome::ProcessingError, 0},
        {"a server error", Replying("HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n"),
         FileOutcome::HttpError, 0},
        {"a wait too long",
         Replying("HTTP/1.1 503 No\r\nRetry-After: 61\r\nContent-Length: 0\r\n\r\n"),
         FileOutcome::HttpError, 0},
        {"a redirect", Replying("HTTP/1.1 302 Go\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"),
         FileOutcome::Redirect, 0},
    };
    for (const auto& c : cases) {
        RetryFixture f;
        Behaviour first = c.first;
        f.server.setScript({first, Behaviour{}});
        EXPECT_EQ(f.run({f.dir.write("c.jpg", "picture")}), RunEnd::Failed) << c.what;
        ASSERT_EQ(f.log.outcomes.size(), 1u) << c.what;
        EXPECT_EQ(f.log.outcomes[0].kind, c.outcome) << c.what;
        EXPECT_TRUE(f.pacing.waits().empty()) << c.what;
        f.server.waitUntilIdle(2s);
        EXPECT_EQ(f.server.connections(), 1u) << c.what;
        EXPECT_EQ(f.server.storedCount("c.jpg"), c.stored) << c.what;
    }
}

TEST(UploadAllFilesRetries, TheRetriesAreCountedAndZeroMeansOneTry) {
    for (const int retries : {0, 1, 3, 12}) {
        RetryFixture f;
        const LatePort refusing;
        EXPECT_EQ(f.run({f.dir.write("d.jpg", "x")}, retries, false, refusing.endpoint()),
                  RunEnd::Failed);
        const auto tries = std::min(retries, MaxRetries);
        EXPECT_EQ(f.log.notices.size(), static_cast<std::size_t>(tries)) << retries;
        EXPECT_EQ(f.pacing.waits().size(), static_cast<std::size_t>(tries)) << retries;
        EXPECT_EQ(f.log.outcomes.back().kind, FileOutcome::NoConnection);
    }
}

// A Cancel during the wait ends the file with what made it wait, and the run
// with it: nothing more is sent.
TEST(UploadAllFilesRetries, ACancelDuringTheWaitEndsTheRun) {
    RetryFixture f;
    f.server.setScript({ResetInTheBody(), Behaviour{}});
    f.pacing.cancelDuringWait = &f.abort;
    EXPECT_EQ(f.run({f.dir.write("e.jpg", std::string(std::size_t{4} << 20, 'e')),
                     f.dir.write("f.jpg", "y")}),
              RunEnd::Failed);
    EXPECT_EQ(f.pacing.waits().size(), 1u);
    ASSERT_EQ(f.log.outcomes.size(), 1u);
    EXPECT_EQ(f.log.outcomes[0].kind, FileOutcome::CutShort);
    f.server.waitUntilIdle(2s);
    EXPECT_EQ(f.server.connections(), 1u);
}

// A name server that could not answer for now is asked again; one that said
// the name does not exist is not.
TEST(UploadAllFilesRetries, OnlyALookUpThatFailedForNowIsTriedAgain) {
    static std::atomic<int> lookups{0};
    static std::atomic<bool> forNow{false};
    platform::SetNameLookupForTesting([](const std::string&) {
        ++lookups;
        return platform::LookupAnswer{{}, forNow.load()};
    });
    for (const bool temporary : {false, true}) {
        lookups = 0;
        forNow = temporary;
        RetryFixture f;
        UploadEndpoint named = f.server.uploadEndpoint();
        named.host = "upload.invalid";
        EXPECT_EQ(f.run({f.dir.write("g.jpg", "x")}, DefaultRetries, false, named), RunEnd::Failed);
        EXPECT_EQ(lookups.load(), temporary ? 4 : 1);
        EXPECT_EQ(f.log.outcomes.back().kind, FileOutcome::NoConnection);
        EXPECT_NE(to_string(f.log.outcomes.back())
                      .find(temporary ? "could not be looked up for now" : "names no address"),
                  std::string::npos)
            << to_string(f.log.outcomes.back());
    }
    platform::SetNameLookupForTesting(nullptr);
}

// Going on past a failed file sends the rest; a rejected login stops even
// then, so a wrong password is not sent again and again.
TEST(UploadAllFilesRetries, KeepGoingSendsTheRestButNeverAWrongPasswordAgain) {
    {
        RetryFixture f;
        const std::vector<std::filesystem::path> files{
            f.dir.write("a.jpg", "1"), f.dir.path() + "/gone.jpg", f.dir.write("c.jpg", "3")};
        EXPECT_EQ(f.run(files, 0, true), RunEnd::Failed);
        ASSERT_EQ(f.log.outcomes.size(), 3u);
        EXPECT_EQ(f.log.outcomes[1].kind, FileOutcome::FileNotFound);
        EXPECT_TRUE(f.log.outcomes[2].accepted());
        EXPECT_EQ(f.server.storedCount("c.jpg"), 1);
    }
    {
        RetryFixture f;
        f.server.setBehaviour(Replying("HTTP/1.1 403 No\r\nContent-Length: 7\r\n\r\nTGERROR"));
        EXPECT_EQ(f.run({f.dir.write("a.jpg", "1"), f.dir.write("b.jpg", "2")}, 3, true),
                  RunEnd::Failed);
        ASSERT_EQ(f.log.outcomes.size(), 1u);
        EXPECT_EQ(f.log.outcomes[0].kind, FileOutcome::LoginRejected);
        EXPECT_EQ(f.server.connections(), 1u);
    }
}

// A Cancel while the answer is awaited leaves it the grace: an answer in time
// is heard; without one, the picture that went out whole may be stored.
TEST(UploadAllFilesRetries, ACancelAwaitingTheAnswerLeavesItTheGrace) {
    {
        RetryFixture f;
        Behaviour held;
        held.holdReply = true;
        f.server.setBehaviour(held);
        std::thread canceller([&] {
            if (f.server.waitForHeldReply(10s)) {
                f.abort = true;
                // Let go once the grace is under way, well inside it: an
                // answer let go sooner could come before the Cancel is seen.
                EXPECT_TRUE(test::WaitUntil([&] { return f.log.graceStarted.load(); }, 10s));
            }
            f.server.releaseReply();
        });
        EXPECT_EQ(f.run({f.dir.write("h.jpg", "1")}), RunEnd::Aborted);
        canceller.join();
        ASSERT_EQ(f.log.graces.size(), 1u);
        EXPECT_EQ(f.log.graces[0].second, 300ms);
        EXPECT_TRUE(f.log.outcomes[0].accepted());
    }
    {
        RetryFixture f;
        f.server.setBehaviour(Acting(Behaviour::Action::NeverReply));
        std::thread canceller([&] {
            f.server.waitForRequests(
                [](const auto& requests) {
                    return !requests.empty() &&
                           requests[0].find("name=\"upload\"") != std::string::npos;
                },
                10s);
            f.abort = true;
        });
        EXPECT_EQ(f.run({f.dir.write("i.jpg", "1")}), RunEnd::Failed);
        canceller.join();
        EXPECT_EQ(f.log.graces.size(), 1u);
        EXPECT_EQ(f.log.outcomes[0].kind, FileOutcome::MayHaveBeenStored);
        EXPECT_EQ(f.server.connections(), 1u);
    }
}

// The real waits give way to a Cancel (in a suite that may start threads): one already pressed, and
// one pressed while a long wait goes on (a wait that ignored it would hold the test for a minute).
TEST(SystemRetryPacing, ACancelEndsTheWait) {
    RetryPacing& pacing = SystemRetryPacing();
    std::atomic<bool> abort{true};
    EXPECT_FALSE(pacing.wait(60s, abort));
    abort = false;
    EXPECT_TRUE(pacing.wait(1ms, abort));
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        abort = true;
    });
    EXPECT_FALSE(pacing.wait(60s, abort));
    canceller.join();
    for (int i = 0; i < 100; ++i) {
        const double jitter = pacing.jitter();
        EXPECT_GE(jitter, -1.0);
        EXPECT_LE(jitter, 1.0);
    }
}

} // namespace
} // namespace trelvo

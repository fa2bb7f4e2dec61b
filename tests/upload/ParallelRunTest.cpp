// A run with several files under way at once, against the loopback server.
// That server takes one connection at a time and leaves the others waiting
// in its backlog, where their files are already under way: a held reply
// keeps every slot busy for as long as a test needs.

#include "tests/support/LoopbackServer.h"
#include "tests/support/WaitUntil.h"
#include "upload/UploadWorker.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;
using test::Replying;
using test::WaitUntil;

const std::string LoginRejectedReply = "HTTP/1.1 403 No\r\nContent-Length: 7\r\n\r\nTGERROR";

// Watches a run as a front end does, with no lock of its own: if two events
// ever came at once, the overlap count (and the thread sanitizer) says so.
// What the test thread looks at while the run goes on is atomic.
class SerialWatch final : public RunObserver {
public:
    void fileStarted(std::size_t index, const std::filesystem::path& /*path*/,
                     std::uint64_t /*size*/) override {
        const Inside inside(*this);
        started.push_back(index);
        m_underWay.insert(index);
        maxUnderWay = std::max(maxUnderWay, m_underWay.size());
        underWay.store(m_underWay.size());
        startedCount.store(started.size());
    }
    void phaseChanged(std::size_t index, TransferPhase phase) override {
        const Inside inside(*this);
        EXPECT_TRUE(m_underWay.contains(index)) << index;
        phases[index].push_back(phase);
        if (phase == TransferPhase::Sending) {
            ++sendingCount;
        }
    }
    void bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t /*size*/) override {
        const Inside inside(*this);
        EXPECT_TRUE(m_underWay.contains(index)) << index;
        EXPECT_GE(sent, m_lastSent[index]) << index;
        m_lastSent[index] = sent;
    }
    void retryScheduled(std::size_t index, const RetryNotice& /*notice*/) override {
        const Inside inside(*this);
        retried.push_back(index);
        phases[index].clear(); // the next attempt tells its phases again
        m_lastSent[index] = 0;
    }
    void fileFinished(std::size_t index, const TransferOutcome& outcome) override {
        const Inside inside(*this);
        EXPECT_TRUE(m_underWay.erase(index) == 1) << index;
        underWay.store(m_underWay.size());
        outcomes[index] = outcome;
        ++finishedCount;
    }
    void runFinished(RunEnd /*end*/) override {
        const Inside inside(*this);
        EXPECT_TRUE(m_underWay.empty());
    }

    std::vector<std::size_t> started;
    std::map<std::size_t, std::vector<TransferPhase>> phases;
    std::map<std::size_t, TransferOutcome> outcomes;
    std::vector<std::size_t> retried;
    std::size_t maxUnderWay = 0;
    std::atomic<int> overlaps{0};
    std::atomic<std::size_t> startedCount{0};
    std::atomic<std::size_t> finishedCount{0};
    std::atomic<std::size_t> sendingCount{0};
    std::atomic<std::size_t> underWay{0};

private:
    // The window is held open a moment, so that a second call would fall in it.
    struct Inside {
        explicit Inside(SerialWatch& watch)
            : m_watch(watch) {
            if (m_watch.m_inside.exchange(true)) {
                ++m_watch.overlaps;
            }
            std::this_thread::yield();
        }
        ~Inside() { m_watch.m_inside.store(false); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        SerialWatch& m_watch;
    };

    std::atomic<bool> m_inside{false};
    std::set<std::size_t> m_underWay;
    std::map<std::size_t, std::uint64_t> m_lastSent;
};

struct ParallelFixture {
    explicit ParallelFixture(const Behaviour& behaviour = {})
        : server(behaviour) {}

    std::vector<std::filesystem::path> pictures(std::size_t count, std::size_t size) const {
        std::vector<std::filesystem::path> written;
        for (std::size_t i = 0; i < count; ++i) {
            written.emplace_back(dir.write("p" + std::to_string(i) + ".jpg",
                                           std::string(size, static_cast<char>('a' + i % 26))));
        }
        return written;
    }

    // The run on a thread of its own, so that the test can act while it goes on.
    void start(std::vector<std::filesystem::path> list, int parallel, bool keepGoing = false,
               int retries = 0) {
        files = std::move(list);
        options.parallel = parallel;
        options.keepGoing = keepGoing;
        options.retries = retries;
        runner = std::thread([this] {
            end = UploadAllFiles(watch, {files, "ann", "pw", server.uploadEndpoint()}, abort,
                                 options);
        });
    }
    RunEnd finish() {
        runner.join();
        return end;
    }

    test::TempDir dir;
    test::LoopbackServer server;
    std::atomic<bool> abort{false};
    SerialWatch watch;
    RunOptions options{TransferTimeouts{5s, 30s, 30s}};
    std::vector<std::filesystem::path> files;
    std::thread runner;
    RunEnd end = RunEnd::Completed;
};

std::vector<std::size_t> Indices(std::size_t count) {
    std::vector<std::size_t> indices(count);
    for (std::size_t i = 0; i < count; ++i) {
        indices[i] = i;
    }
    return indices;
}

std::size_t Count(const SerialWatch& watch, FileOutcome kind) {
    return static_cast<std::size_t>(
        std::count_if(watch.outcomes.begin(), watch.outcomes.end(),
                      [kind](const auto& entry) { return entry.second.kind == kind; }));
}

class Slots : public ::testing::TestWithParam<int> {};

// Every slot is filled before any reply comes, and no file more: the held
// reply keeps all of them busy until the test lets it go.
TEST_P(Slots, EveryFileOnceWithAsManyUnderWayAsAskedAndOneEventAtATime) {
    const int parallel = GetParam();
    Behaviour held;
    held.holdReply = true;
    ParallelFixture f(held);
    const auto files = f.pictures(10, std::size_t{300} * 1000);
    f.start(files, parallel);
    const auto slots = static_cast<std::size_t>(parallel);
    ASSERT_TRUE(WaitUntil([&] { return f.watch.underWay.load() == slots; }));
    ASSERT_TRUE(f.server.waitForHeldReply(20s));
    f.server.releaseReply();
    EXPECT_EQ(f.finish(), RunEnd::Completed);

    EXPECT_EQ(f.watch.overlaps.load(), 0);
    EXPECT_EQ(f.watch.maxUnderWay, slots);
    EXPECT_EQ(f.watch.started, Indices(files.size()));
    const std::vector<TransferPhase> everyPhase{TransferPhase::Connecting, TransferPhase::Sending,
                                                TransferPhase::AwaitingReply,
                                                TransferPhase::ReplyRead};
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(f.watch.phases[i], everyPhase) << i;
        EXPECT_TRUE(f.watch.outcomes[i].accepted()) << i;
        EXPECT_EQ(f.server.storedCount(files[i].filename().string()), 1) << i;
    }
    EXPECT_EQ(f.server.connections(), files.size());
}

// A file that fails while others are under way: without --keep-going no
// further file starts, and those under way still finish and are told.
TEST_P(Slots, AFailureStartsNoFurtherFileButThoseUnderWayFinish) {
    const int parallel = GetParam();
    const auto slots = static_cast<std::size_t>(parallel);
    for (const bool keepGoing : {false, true}) {
        SCOPED_TRACE(keepGoing ? "keep going" : "stop at the first failure");
        Behaviour held;
        held.holdReply = true;
        ParallelFixture f(held);
        auto files = f.pictures(8, 1000);
        // The last file the slots take at first: the ones before it are surely under way.
        files[slots - 1] = f.dir.path() + "/gone.jpg";
        f.start(files, parallel, keepGoing);
        ASSERT_TRUE(WaitUntil([&] { return f.watch.finishedCount.load() == 1; }));
        f.server.releaseReply();
        EXPECT_EQ(f.finish(), RunEnd::Failed);

        EXPECT_EQ(f.watch.overlaps.load(), 0);
        EXPECT_EQ(f.watch.outcomes[slots - 1].kind, FileOutcome::FileNotFound);
        const std::size_t tried = keepGoing ? files.size() : slots;
        EXPECT_EQ(f.watch.started, Indices(tried));
        EXPECT_EQ(f.watch.outcomes.size(), tried);
        EXPECT_EQ(Count(f.watch, FileOutcome::Accepted), tried - 1);
        EXPECT_EQ(f.server.connections(), tried - 1);
    }
}

// A Cancel while every slot is blocked sending: each file ends as a Cancel of
// it alone would, long before the 30 s stall, and nothing further starts.
TEST_P(Slots, ACancelReachesEverySendUnderWay) {
    const int parallel = GetParam();
    const auto slots = static_cast<std::size_t>(parallel);
    Behaviour slow;
    slow.receiveBuffer = 4096;
    slow.readDelay = 50ms;
    ParallelFixture f(slow);
    const auto files = f.pictures(slots + 2, std::size_t{8} << 20);
    f.start(files, parallel);
    ASSERT_TRUE(WaitUntil([&] { return f.watch.sendingCount.load() == slots; }));
    f.abort = true;
    EXPECT_EQ(f.finish(), RunEnd::Failed);

    EXPECT_EQ(f.watch.started, Indices(slots));
    EXPECT_EQ(Count(f.watch, FileOutcome::CancelledWhileSending), slots);
    EXPECT_TRUE(f.server.stored().empty());
}

// After a rejected login, a file not yet sent whole is stopped instead of
// sending the known bad password on; no further file starts, even with
// --keep-going.
TEST_P(Slots, ARejectedLoginStopsTheFilesNotYetSentWhole) {
    const int parallel = GetParam();
    const auto slots = static_cast<std::size_t>(parallel);
    for (const bool keepGoing : {false, true}) {
        SCOPED_TRACE(keepGoing ? "keep going" : "stop at the first failure");
        Behaviour rejecting = Replying(LoginRejectedReply);
        rejecting.holdReply = true;
        rejecting.receiveBuffer = 4096;
        Behaviour slow = test::Acting(Behaviour::Action::NeverReply);
        slow.readDelay = 100ms;
        ParallelFixture f(rejecting);
        f.server.setScript({rejecting, slow});
        const auto files = f.pictures(slots + 3, std::size_t{8} << 20);
        f.start(files, parallel, keepGoing);
        // The first file the server reads is sent whole; the others are held up.
        ASSERT_TRUE(f.server.waitForHeldReply(20s));
        ASSERT_TRUE(WaitUntil([&] { return f.watch.sendingCount.load() == slots; }));
        f.server.releaseReply();
        EXPECT_EQ(f.finish(), RunEnd::Failed);

        EXPECT_EQ(f.watch.overlaps.load(), 0);
        EXPECT_EQ(f.watch.started, Indices(slots));
        EXPECT_EQ(Count(f.watch, FileOutcome::LoginRejected), 1u);
        EXPECT_EQ(Count(f.watch, FileOutcome::StoppedAfterLoginRejected), slots - 1);
        EXPECT_TRUE(f.server.stored().empty());
    }
}

std::string SlotsName(const ::testing::TestParamInfo<int>& slots) {
    return std::to_string(slots.param) + "Slots";
}
INSTANTIATE_TEST_SUITE_P(OneTwoAndFour, Slots, ::testing::Values(1, 2, 4), SlotsName);

// Waits that are not waited: what the world does meanwhile stands in.
class PacingWithout final : public RetryPacing {
public:
    explicit PacingWithout(std::function<void()> meanwhile)
        : m_meanwhile(std::move(meanwhile)) {}
    bool wait(std::chrono::milliseconds /*delay*/, const AbortSignal& abort) override {
        m_meanwhile();
        return !abort.load();
    }
    double jitter() override { return 0.0; }

private:
    std::function<void()> m_meanwhile;
};

// A file waiting for its next try keeps its slot: the other files share
// what is left. The third file's reply is held, so that it is surely still
// under way while the first one waits.
TEST(ParallelRun, AFileWaitingToBeTriedAgainKeepsItsSlot) {
    Behaviour reset = test::Acting(Behaviour::Action::ResetEarly, std::size_t{64} * 1024);
    reset.receiveBuffer = 16 * 1024;
    Behaviour held;
    held.holdReply = true;
    ParallelFixture f(reset);
    f.server.setScript({reset, Behaviour{}, held});
    const auto files = f.pictures(3, std::size_t{4} << 20);
    std::size_t underWayDuringWait = 0;
    PacingWithout pacing([&] {
        EXPECT_TRUE(WaitUntil([&] { return f.watch.startedCount.load() == files.size(); }));
        EXPECT_TRUE(f.server.waitForHeldReply(20s));
        underWayDuringWait = f.watch.underWay.load();
        f.server.releaseReply();
    });
    f.options.pacing = &pacing;
    f.start(files, 2, false, 1);
    EXPECT_EQ(f.finish(), RunEnd::Completed);

    ASSERT_EQ(f.watch.retried.size(), 1u);
    EXPECT_EQ(underWayDuringWait, 2u);
    EXPECT_EQ(f.watch.maxUnderWay, 2u);
    for (const auto& file : files) {
        EXPECT_EQ(f.server.storedCount(file.filename().string()), 1) << file;
    }
}

// Whatever a fault does to one of the connections under way, and however the
// files' tries interleave, no picture reaches the server twice over the run's
// retries and a rerun of what was not accepted and cannot be stored; every
// picture told accepted is there.
TEST(ParallelRun, NoPictureIsStoredTwiceWhateverStrikesOneOfTheConnections) {
    const auto busy = Replying("HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
    const auto tooLarge = [] {
        Behaviour early = Replying("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n");
        early.action = Behaviour::Action::AnswerEarly;
        early.resetAfterBytes = 1000;
        return early;
    }();
    const struct {
        const char* what;
        Behaviour fault;
    } faults[] = {
        {"refused", test::Acting(Behaviour::Action::Refuse)},
        {"reset in the body", test::Acting(Behaviour::Action::ResetEarly, std::size_t{64} * 1024)},
        {"reset after the whole request", test::Acting(Behaviour::Action::Reset)},
        {"closed after the whole request", test::Acting(Behaviour::Action::CloseSilently)},
        {"no reply", test::Acting(Behaviour::Action::NeverReply)},
        {"busy", busy},
        {"refused early", tooLarge},
    };
    for (const auto& row : faults) {
        SCOPED_TRACE(row.what);
        ParallelFixture f(row.fault);
        f.server.setScript({row.fault, Behaviour{}});
        const auto files = f.pictures(8, std::size_t{256} * 1024);
        PacingWithout pacing([] {});
        f.options.pacing = &pacing;
        f.options.transfer = TransferTimeouts{5s, 5s, 1s};
        f.start(files, 4, true, DefaultRetries);
        f.finish();
        EXPECT_EQ(f.watch.overlaps.load(), 0);

        std::vector<std::filesystem::path> again;
        std::vector<std::string> accepted;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TransferOutcome& outcome = f.watch.outcomes.at(i);
            if (outcome.accepted()) {
                accepted.push_back(files[i].filename().string());
            } else if (!mayHaveBeenStored(outcome)) {
                again.push_back(files[i]);
            }
        }
        SerialWatch rerun;
        UploadAllFiles(rerun, {again, "ann", "pw", f.server.uploadEndpoint()}, f.abort, f.options);
        for (const auto& [index, outcome] : rerun.outcomes) {
            if (outcome.accepted()) {
                accepted.push_back(again[index].filename().string());
            }
        }
        f.server.waitUntilIdle(5s);
        for (const auto& [name, count] : f.server.stored()) {
            EXPECT_EQ(count, 1) << name;
        }
        for (const auto& name : accepted) {
            EXPECT_EQ(f.server.storedCount(name), 1) << name;
        }
    }
}

} // namespace
} // namespace trelvo

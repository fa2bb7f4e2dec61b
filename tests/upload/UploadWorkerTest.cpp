/*
 * Runs UploadAllFiles against a loopback server and checks the outcome through three records: the
 * returned RunEnd, the events the view received in order, and the number of connections the server
 * saw. The files go out one after another on the calling thread, one connection for each file
 * sent. The abort flag is the only way these tests stop a run from outside.
 */
#include "upload/UploadWorker.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingView.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;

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

} // namespace
} // namespace trelvo

// What trelvo-upload prints of a run that tries files again or goes on past
// failures: the real engine against a loopback server, in this process, so
// that the waits between tries are recorded rather than waited out.

#include "cli/ConsoleView.h"

#include "cli/ExitStatus.h"
#include "tests/support/LoopbackServer.h"
#include "upload/UploadWorker.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace trelvo::cli {
namespace {

using namespace std::chrono_literals;
using test::Acting;
using test::Behaviour;
using test::LoopbackServer;
using test::Replying;
using test::TempDir;

class RecordingPacing final : public RetryPacing {
public:
    bool wait(std::chrono::milliseconds delay, const AbortSignal& /*abort*/) override {
        delays.push_back(delay);
        return true;
    }
    double jitter() override { return 0.0; }

    std::vector<std::chrono::milliseconds> delays;
};

// A stream whose bytes can be read back.
class Capture {
public:
    Capture()
        : m_file(std::tmpfile(), &std::fclose) {}
    std::FILE* get() const { return m_file.get(); }
    std::string text() const {
        static_cast<void>(std::fflush(m_file.get()));
        std::rewind(m_file.get());
        std::string bytes;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file.get())) > 0;) {
            bytes.append(buffer, n);
        }
        return bytes;
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_file;
};

struct ViewedRun {
    std::string out;
    std::string err;
    ExitStatus status = ExitStatus::Usage;
    std::vector<std::chrono::milliseconds> delays;
};

ViewedRun RunThroughView(const LoopbackServer& server,
                         const std::vector<std::filesystem::path>& files, int retries,
                         bool keepGoing) {
    Capture out;
    Capture err;
    ConsoleView view(out.get(), err.get(), false, files, Verbosity::Normal, keepGoing);
    RecordingPacing pacing;
    RunOptions options;
    options.retries = retries;
    options.keepGoing = keepGoing;
    options.pacing = &pacing;
    const std::atomic<bool> abort{false};
    const UploadJob job{files, "cli-test-user", "pw", server.uploadEndpoint()};
    const RunEnd end = UploadAllFiles(view, job, abort, options);
    return {out.text(), err.text(), ExitStatusFor(end, view.outcomes()), pacing.delays};
}

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const Behaviour Ok = Replying(test::OkReply);
const Behaviour Busy = Replying(Reply("503 Service Unavailable", "", ""));
const Behaviour BusyForTwo = Replying(Reply("503 Service Unavailable", "Retry-After: 2\r\n", ""));
const Behaviour Unanswered = Acting(Behaviour::Action::CloseSilently);
const Behaviour Processing = Replying(Reply("200 OK", "", "TGERROR PROCESS"));
const Behaviour Rejected = Replying(Reply("200 OK", "", "TGERROR"));
// Broken off early in a file larger than that: never sent whole.
const Behaviour BrokenOff = Acting(Behaviour::Action::ResetEarly, std::size_t{64} * 1024);

// Each wait is told before it starts, with what went wrong and which try
// comes next; the file's end is told once, after its last try.
TEST(ConsoleView, EachWaitBeforeATryAgainIsTold) {
    struct Case {
        const char* name;
        std::vector<Behaviour> script;
        int retries;
        std::string err; // "%" stands for the file's path
        ExitStatus status;
        std::vector<std::chrono::milliseconds> delays;
    };
    const std::vector<Case> cases{
        {"broken off, then accepted",
         {BrokenOff, Ok},
         3,
         "Retrying a.jpg in 1 s: the connection broke off (attempt 2 of 4)\n",
         ExitStatus::Accepted,
         {1000ms}},
        {"the server's own wait",
         {BusyForTwo, Ok},
         3,
         "Retrying a.jpg in 2 s: the server answered with an error (HTTP 503) (attempt 2 of 4)\n",
         ExitStatus::Accepted,
         {2000ms}},
        {"every try used",
         {BrokenOff, BrokenOff, BrokenOff},
         2,
         "Retrying a.jpg in 1 s: the connection broke off (attempt 2 of 3)\n"
         "Retrying a.jpg in 2 s: the connection broke off (attempt 3 of 3)\n"
         "% was not uploaded: the connection broke off\n",
         ExitStatus::Failed,
         {1000ms, 2000ms}},
        // Sent whole: the server may hold it, so it is never sent again.
        {"no answer",
         {Unanswered, Ok},
         3,
         "% was sent whole, but no answer came, so it may have been stored\n",
         ExitStatus::MayHaveBeenStored,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LoopbackServer server;
        server.setScript(c.script);
        const std::string file = dir.write("a.jpg", std::string(std::size_t{8} << 20, 'p'));
        const ViewedRun run = RunThroughView(server, {file}, c.retries, false);
        std::string expected = c.err;
        if (const auto at = expected.find('%'); at != std::string::npos) {
            expected.replace(at, 1, file);
        }
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.delays, c.delays);
        EXPECT_EQ(server.storedCount("a.jpg"), c.status == ExitStatus::Failed ? 0 : 1);
    }
}

// With --keep-going every file gets its turn but after a rejected login, and
// the run's status is its worst file's: 3, 4, 1, 6, then 0.
TEST(ConsoleView, KeepGoingSendsTheRestAndTheWorstStatusWins) {
    struct Case {
        const char* name;
        std::vector<Behaviour> script; // one per file: a.jpg, b.jpg, c.jpg
        bool keepGoing;
        ExitStatus status;
        std::string counts;
        std::vector<int> stored;
    };
    const std::vector<Case> cases{
        {"all accepted", {Ok, Ok, Ok}, true, ExitStatus::Accepted, "3 uploaded\n", {1, 1, 1}},
        {"one failed",
         {Ok, Busy, Ok},
         true,
         ExitStatus::Failed,
         "2 uploaded, 1 failed\n",
         {1, 0, 1}},
        {"one may have been stored",
         {Unanswered, Ok, Ok},
         true,
         ExitStatus::MayHaveBeenStored,
         "2 uploaded, 1 may have been stored\n",
         {1, 1, 1}},
        {"a failure is worse than a doubt",
         {Unanswered, Busy, Ok},
         true,
         ExitStatus::Failed,
         "1 uploaded, 1 failed, 1 may have been stored\n",
         {1, 0, 1}},
        {"a processing error is worse than a failure",
         {Busy, Processing, Unanswered},
         true,
         ExitStatus::ProcessingError,
         "0 uploaded, 2 failed, 1 may have been stored\n",
         {0, 0, 1}},
        // A known bad password is not sent again.
        {"a rejected login ends the run",
         {Busy, Rejected, Ok},
         true,
         ExitStatus::LoginRejected,
         "0 uploaded, 2 failed, 1 not sent\n",
         {0, 0, 0}},
        {"without keep-going the first failure ends the run",
         {Busy, Ok, Ok},
         false,
         ExitStatus::Failed,
         "",
         {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LoopbackServer server;
        server.setScript(c.script);
        const std::vector<std::filesystem::path> files{
            dir.write("a.jpg", "1"), dir.write("b.jpg", "2"), dir.write("c.jpg", "3")};
        const ViewedRun run = RunThroughView(server, files, 0, c.keepGoing);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(server.storedCount("a.jpg"), c.stored[0]);
        EXPECT_EQ(server.storedCount("b.jpg"), c.stored[1]);
        EXPECT_EQ(server.storedCount("c.jpg"), c.stored[2]);
        if (c.counts.empty()) {
            EXPECT_EQ(run.err, files[0].string() +
                                   " was not uploaded: the server answered with an error (HTTP "
                                   "503) (2 later files not sent)\n");
        } else {
            EXPECT_NE(("\n" + run.err).find("\n" + c.counts), std::string::npos) << run.err;
        }
    }
}

// The summary comes last: the count, then each file not uploaded with its
// reason, in the list's order. A file that may have been stored is never
// called "not uploaded", there or anywhere.
TEST(ConsoleView, TheSummaryEndsTheRunAndNamesEachFileNotUploaded) {
    TempDir dir;
    LoopbackServer server;
    server.setScript({Ok, Busy, Unanswered, Ok});
    const std::vector<std::filesystem::path> files{dir.write("a.jpg", "1"), dir.write("b.jpg", "2"),
                                                   dir.write("c.jpg", "3"),
                                                   dir.write("d.jpg", "4")};
    const ViewedRun run = RunThroughView(server, files, 0, true);
    const std::string b = files[1].string();
    const std::string c = files[2].string();
    const std::string failed =
        b + " was not uploaded: the server answered with an error (HTTP 503)\n";
    const std::string uncertain =
        c + " was sent whole, but no answer came, so it may have been stored\n";
    EXPECT_EQ(run.err, failed + uncertain + "2 uploaded, 1 failed, 1 may have been stored\n" +
                           failed + uncertain);
    EXPECT_EQ(run.err.find(c + " was not uploaded"), std::string::npos);
    EXPECT_EQ(run.out, "Uploading a.jpg\nUploading b.jpg\nUploading c.jpg\nUploading d.jpg\n");
    EXPECT_EQ(run.status, ExitStatus::Failed);
}

} // namespace
} // namespace trelvo::cli

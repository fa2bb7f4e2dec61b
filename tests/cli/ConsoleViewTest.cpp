// What trelvo-upload prints of a run that tries files again or goes on past
// failures: the real engine against a loopback server, in this process, so
// that the waits between tries are recorded rather than waited out.

#include "cli/ConsoleView.h"

#include "cli/ExitStatus.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/WaitUntil.h"
#include "upload/UploadWorker.h"
#include "upload/platform/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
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

// What a terminal shows after these bytes: the cursor moves of the view
// (carriage return, line feed, up, erase to the line's or the screen's end)
// played on a screen that only grows.
std::vector<std::string> Screen(const std::string& bytes) {
    std::vector<std::string> rows(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char ch = bytes[i];
        if (ch == '\r') {
            column = 0;
        } else if (ch == '\n') {
            column = 0;
            if (++row == rows.size()) {
                rows.emplace_back();
            }
        } else if (ch == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
                ++end;
            }
            const std::string digits = bytes.substr(i + 2, end - i - 2);
            const std::size_t count = digits.empty() ? 1 : std::stoul(digits);
            if (bytes[end] == 'A') {
                row -= std::min(row, count);
            } else if (bytes[end] == 'K') {
                rows[row].resize(std::min(rows[row].size(), column));
            } else if (bytes[end] == 'J') {
                rows[row].resize(std::min(rows[row].size(), column));
                rows.resize(row + 1);
            } else {
                ADD_FAILURE() << "unexpected sequence " << bytes.substr(i, end - i + 1);
            }
            i = end;
        } else {
            if (rows[row].size() <= column) {
                rows[row].resize(column + 1, ' ');
            }
            rows[row][column++] = ch;
        }
    }
    while (!rows.empty() && rows.back().empty()) {
        rows.pop_back();
    }
    return rows;
}

// Digits as '#', so that times compare by their form.
std::string Shape(std::string text) {
    std::ranges::replace_if(
        text, [](char ch) { return ch >= '0' && ch <= '9'; }, '#');
    return text;
}

// Three files under way at once, as a run with --parallel 3 tells them:
// started in order, their bytes interleaved, the second done first.
struct ThreeAtOnce {
    TempDir dir;
    std::vector<std::filesystem::path> files;

    ThreeAtOnce() {
        for (const char* name : {"a.jpg", "b.jpg", "c-with-a-longer-name.jpg", "d.jpg", "e.jpg"}) {
            files.emplace_back(dir.write(name, std::string(4096, 'p')));
        }
    }
    void startAndSend(ConsoleView& view) const {
        view.runStarted(files);
        for (std::size_t i = 0; i < 3; ++i) {
            view.fileStarted(i, files[i], 4096);
            view.phaseChanged(i, TransferPhase::Sending);
        }
        for (std::uint64_t sent = 1024; sent <= 4096; sent += 1024) {
            for (std::size_t i = 0; i < 3; ++i) {
                view.bytesSent(i, sent / (i + 1), 4096);
            }
        }
        view.phaseChanged(1, TransferPhase::AwaitingReply);
        view.phaseChanged(1, TransferPhase::ReplyRead);
        view.fileFinished(1, TransferOutcome{FileOutcome::Accepted});
    }
    void failTheThird(ConsoleView& view) const {
        view.fileFinished(2, TransferOutcome{FileOutcome::HttpError, 503});
    }
    void finishTheFirst(ConsoleView& view) const {
        view.phaseChanged(0, TransferPhase::AwaitingReply);
        view.phaseChanged(0, TransferPhase::ReplyRead);
        view.fileFinished(0, TransferOutcome{FileOutcome::Accepted});
        view.runFinished(RunEnd::Failed);
    }
};

// Without a terminal, files sent at once say nothing as they start, and each
// says how it ended as it finishes, in the order they finished; a failure
// counts as not sent only the files never started.
TEST(ConsoleView, FilesAtOnceGetALineEachInTheOrderTheyFinish) {
    for (const Verbosity verbosity : {Verbosity::Normal, Verbosity::Verbose, Verbosity::Quiet}) {
        SCOPED_TRACE(static_cast<int>(verbosity));
        const ThreeAtOnce run;
        Capture out;
        Capture err;
        {
            ConsoleView view(out.get(), err.get(), false, run.files, verbosity, false, 3);
            run.startAndSend(view);
            run.failTheThird(view);
            run.finishTheFirst(view);
        }
        const std::string failure =
            run.files[2].string() +
            " was not uploaded: the server answered with an error (HTTP 503) (2 later files not "
            "sent)\n";
        const std::string summary =
            "2 uploaded, 1 failed, 2 not sent\n" + run.files[2].string() +
            " was not uploaded: the server answered with an error (HTTP 503)\n";
        EXPECT_EQ(err.text(), failure + (verbosity == Verbosity::Verbose ? summary : ""));
        if (verbosity == Verbosity::Quiet) {
            EXPECT_EQ(out.text(), "");
            continue;
        }
        // The time each took, whatever it was, as digits in their places.
        EXPECT_EQ(Shape(out.text()),
                  Shape(run.files[1].string() + ": accepted (4.0 KiB in 0.0 s)\n" +
                        run.files[0].string() + ": accepted (4.0 KiB in 0.0 s)\n"));
    }
}

// On a terminal: a line for each file under way, their bars in the same
// columns, and the run's total beneath; what is said meanwhile goes above the
// block, and at the end the block is gone, the summary last.
TEST(ConsoleView, ATerminalShowsABlockOfFilesUnderWayAndTheTotal) {
    const ThreeAtOnce run;
    Capture terminal;
    ConsoleView view(terminal.get(), terminal.get(), true, run.files, Verbosity::Normal, false, 3);
    run.startAndSend(view);
    view.drain();
    std::vector<std::string> screen = Screen(terminal.text());
    ASSERT_GE(screen.size(), 3u);
    // The file done stays above, as its last state; the two under way and the
    // total make the block.
    const std::string& b = screen[screen.size() - 4];
    EXPECT_TRUE(b.starts_with("b.jpg ") && b.find(" 100% [###") != std::string::npos) << b;
    const std::string& a = screen[screen.size() - 3];
    const std::string& c = screen[screen.size() - 2];
    EXPECT_TRUE(a.starts_with("a.jpg ")) << a;
    // Cut to fit, keeping its end.
    EXPECT_TRUE(c.starts_with("...") && c.find("name.jpg ") != std::string::npos) << c;
    EXPECT_EQ(a.find('['), c.find('[')) << a << "\n" << c;
    EXPECT_EQ(a.find(']'), c.find(']')) << a << "\n" << c;
    // Its form is the total line's own (below): here, what it adds up.
    EXPECT_TRUE(screen.back().starts_with("[1/5] ") &&
                screen.back().find(" KiB of 20.0 KiB") != std::string::npos)
        << screen.back();

    run.failTheThird(view);
    view.drain();
    screen = Screen(terminal.text());
    ASSERT_GE(screen.size(), 3u);
    EXPECT_EQ(screen[screen.size() - 3],
              run.files[2].string() +
                  " was not uploaded: the server answered with an error (HTTP 503) (2 later "
                  "files not sent)");
    EXPECT_TRUE(screen[screen.size() - 2].starts_with("a.jpg ")) << screen[screen.size() - 2];
    EXPECT_TRUE(screen.back().starts_with("[2/5] ")) << screen.back();

    run.finishTheFirst(view);
    screen = Screen(terminal.text());
    ASSERT_GE(screen.size(), 2u);
    EXPECT_EQ(screen[screen.size() - 2], "2 uploaded, 1 failed, 2 not sent");
    EXPECT_EQ(screen.back(), run.files[2].string() +
                                 " was not uploaded: the server answered with an error (HTTP 503)");
    EXPECT_EQ(
        std::ranges::count_if(screen, [](const std::string& row) { return row.starts_with("["); }),
        0);
}

// The total line's form, from the run so far: the rate once bytes went out,
// the time left after half a second.
TEST(ConsoleView, TheTotalLineAddsUpTheRun) {
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    struct Case {
        RunProgress run;
        std::string line;
    };
    const std::vector<Case> cases{
        {{0, 50, 0, 160 * MiB, 0.0}, "[0/50] 0 B of 160.0 MiB"},
        {{0, 50, 4 * MiB, 160 * MiB, 0.25}, "[0/50] 4.0 MiB of 160.0 MiB, 16.0 MiB/s"},
        {{12, 50, 38 * MiB, 160 * MiB, 16.0},
         "[12/50] 38.0 MiB of 160.0 MiB, 2.4 MiB/s, 0:51 left"},
        {{50, 50, 160 * MiB, 160 * MiB, 80.0},
         "[50/50] 160.0 MiB of 160.0 MiB, 2.0 MiB/s, 0:00 left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TotalLine(c.run), c.line);
    }
}

// Output nobody reads never holds the files under way: the view's calls all
// return while the pipe stays full, redraws that cannot go out are dropped,
// and once a reader comes every line reaches it.
TEST(ConsoleView, AReaderThatStoppedNeverHoldsTheRun) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        TempDir dir;
        std::vector<std::filesystem::path> files;
        files.reserve(4);
        for (int i = 0; i < 4; ++i) {
            files.emplace_back(dir.write("f" + std::to_string(i) + ".jpg", "1"));
        }
        int ends[2] = {-1, -1};
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const UniqueFd readEnd(ends[0]);
        // Full, so that the first byte the view writes waits for a reader.
        ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        const std::string filler(4096, '.');
        std::size_t filled = 0;
        for (ssize_t n; (n = ::write(ends[1], filler.data(), filler.size())) > 0;) {
            filled += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(::fdopen(ends[1], "w"),
                                                               &std::fclose);
        ASSERT_NE(stream, nullptr);
        auto view = std::make_unique<ConsoleView>(stream.get(), stream.get(), terminal, files,
                                                  Verbosity::Normal, false, 4);
        std::atomic<bool> fed{false};
        std::thread feeder([&] {
            view->runStarted(files);
            for (std::size_t i = 0; i < files.size(); ++i) {
                view->fileStarted(i, files[i], 10'000);
                view->phaseChanged(i, TransferPhase::Sending);
            }
            for (std::uint64_t sent = 1; sent <= 10'000; ++sent) {
                view->bytesSent(sent % files.size(), sent, 10'000);
            }
            for (std::size_t i = files.size(); i-- > 0;) {
                view->phaseChanged(i, TransferPhase::ReplyRead);
                view->fileFinished(i, TransferOutcome{FileOutcome::Accepted});
            }
            fed.store(true);
        });
        // No reader at all: a view that waited on it would never get here.
        EXPECT_TRUE(test::WaitUntil([&] { return fed.load(); }, std::chrono::seconds(20)));
        std::string read;
        std::thread reader([&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
                read.append(buffer, static_cast<std::size_t>(n));
            }
        });
        feeder.join();
        view->runFinished(RunEnd::Completed);
        view.reset();
        stream.reset(); // the reader sees the end
        reader.join();
        ASSERT_GE(read.size(), filled);
        const std::string shown = read.substr(filled);
        // On a terminal the run's summary follows.
        EXPECT_TRUE(
            shown.ends_with(terminal ? "Upload complete.\n4 uploaded\n" : "Upload complete.\n"))
            << shown;
        for (const auto& file : files) {
            const std::string line = terminal ? file.filename().string() + " 100% [###"
                                              : file.string() + ": accepted (9.8 KiB in ";
            EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
        }
        // Far fewer redraws than events: those the writer was behind for went.
        EXPECT_LT(std::count(shown.begin(), shown.end(), '\r'), 1000) << shown.size();
    }
}

} // namespace
} // namespace trelvo::cli

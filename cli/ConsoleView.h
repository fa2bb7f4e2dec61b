#pragma once
// What trelvo-upload shows of a run: a block of progress lines on a terminal,
// one per file under way and the run's total beneath, and plain lines for
// logs and pipes. Every byte goes out through a writer thread of its own, so
// a reader that stops never holds the files under way.

#include "cli/CommandLine.h"
#include "cli/ConsoleOutput.h"
#include "cli/ProgressLines.h"
#include "upload/RunObserver.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::cli {

class ConsoleView final : public RunObserver {
public:
    // `out` takes the status lines, the files accepted and the end of the run;
    // `err` what went wrong. The progress block is drawn on `err` when
    // `terminal` is set. `files` is the run's list, for the count of files
    // left unsent. With `keepGoing` a failure does not end the run, and the
    // run ends with a summary, as it does on a terminal and when verbose.
    // `parallel` is how many files the run sends at once: with more than one,
    // a plain line comes for each file as it finishes, and none as it starts.
    ConsoleView(std::FILE* out, std::FILE* err, bool terminal,
                std::span<const std::filesystem::path> files,
                Verbosity verbosity = Verbosity::Normal, bool keepGoing = false, int parallel = 1);

    // What the journal made of the list, said before the run: a line for
    // each file left out as uploaded before (counted in the summary), and
    // one for each sent again though it may be stored, which even a quiet
    // run says, since the account may end up with the picture twice.
    void showJournalPlan(std::span<const std::string> skipped,
                         std::span<const std::string> sentAgain);

    void runStarted(std::span<const std::filesystem::path> files) override;
    void fileStarted(std::size_t index, const std::filesystem::path& path,
                     std::uint64_t size) override;
    void phaseChanged(std::size_t index, TransferPhase phase) override;
    void bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) override;
    void retryScheduled(std::size_t index, const RetryNotice& notice) override;
    void cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) override;
    void fileFinished(std::size_t index, const TransferOutcome& outcome) override;
    // Returns once every line is written: the summary must reach the user.
    void runFinished(RunEnd end) override;

    // Returns once all that was shown so far is written (or dropped after a
    // Cancel).
    void drain() { m_output.drain(); }

    // What became of each file the run tried, in the order they finished.
    std::span<const TransferOutcome> outcomes() const { return m_outcomes; }

private:
    using Clock = ProgressClock;
    using Phase = TransferProgress::Phase;

    struct Transfer {
        std::filesystem::path path;
        TransferProgress progress;
    };
    struct Finished {
        std::size_t index;
        std::filesystem::path path;
    };

    Transfer* underWay(std::size_t index);
    void draw(bool force);
    TransferLayout layout(std::size_t longestName) const;
    std::string totalLine() const;
    std::string laterFilesNotSent() const;
    void writeRunSummary();
    void writeLine(std::FILE* stream, std::string_view text);

    std::FILE* m_out;
    std::FILE* m_err;
    bool m_terminal;
    std::span<const std::filesystem::path> m_files;
    Verbosity m_verbosity;
    bool m_keepGoing;
    bool m_showSummary;
    int m_parallel;
    std::size_t m_filesStarted = 0; // files start in list order: the next index
    std::size_t m_skipped = 0;
    std::vector<TransferOutcome> m_outcomes;
    std::vector<Finished> m_finished; // beside m_outcomes

    std::map<std::size_t, Transfer> m_underWay; // by index in the list
    // Each file's size, measured as the run started and again as it started.
    std::vector<std::uint64_t> m_sizes;
    std::size_t m_longestName = 0; // of the run's files, in characters as shown
    std::uint64_t m_bytes = 0;     // of the whole run
    std::uint64_t m_bytesDone = 0; // of the files finished, each counted whole
    Clock::time_point m_runStarted = Clock::now();
    Clock::time_point m_lastDraw;

    ConsoleOutput m_output; // last: drained and ended before the rest goes
};

} // namespace trelvo::cli

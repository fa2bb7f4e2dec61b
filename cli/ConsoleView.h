#pragma once
// What trelvo-upload shows of a run: a progress bar on a terminal, plain
// lines for logs and pipes. The run tells it what happens, on the thread that
// drives the run.

#include "cli/CommandLine.h"
#include "upload/RunObserver.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::cli {

class ConsoleView final : public RunObserver {
public:
    // `out` takes the status lines, the files accepted and the end of the run;
    // `err` what went wrong. The bar is drawn on `err` when `terminal` is set.
    // `files` is the run's list, for the count of files left unsent. With
    // `keepGoing` a failure does not end the run, and the run ends with a
    // summary, as it does on a terminal and when verbose.
    ConsoleView(std::FILE* out, std::FILE* err, bool terminal,
                std::span<const std::filesystem::path> files,
                Verbosity verbosity = Verbosity::Normal, bool keepGoing = false);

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
    void runFinished(RunEnd end) override;

    // What became of each file the run tried, in order.
    std::span<const TransferOutcome> outcomes() const { return m_outcomes; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Connecting, Sending, AwaitingReply, Done };

    void draw(bool force);
    void finishLine();
    std::string barLine(int columns) const;
    std::string summary() const;
    std::string laterFilesNotSent() const;
    void writeRunSummary();

    std::FILE* m_out;
    std::FILE* m_err;
    bool m_terminal;
    std::span<const std::filesystem::path> m_files;
    Verbosity m_verbosity;
    bool m_keepGoing;
    bool m_showSummary;
    std::size_t m_filesStarted = 0;
    std::size_t m_skipped = 0;
    std::vector<TransferOutcome> m_outcomes;
    std::vector<std::filesystem::path> m_finishedPaths; // beside m_outcomes

    // The file in flight.
    std::filesystem::path m_path;
    std::string m_fileName;
    Phase m_phase = Phase::Done;
    std::uint64_t m_sent = 0;
    std::uint64_t m_size = 0;
    bool m_sizeKnown = false;
    Clock::time_point m_started;
    Clock::time_point m_lastDraw;
    bool m_lineOpen = false;
};

// "1.5 MiB", "512 B": sizes as people read them.
std::string HumanBytes(double bytes);

} // namespace trelvo::cli

#pragma once
// What trelvo-upload shows of a run: a progress bar on a terminal, plain
// lines for logs and pipes. The run calls it on the thread that drives it.

#include "cli/CommandLine.h"
#include "upload/UploadView.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trelvo::cli {

class ConsoleView final : public UploadView {
public:
    // `out` takes the status lines, the files accepted and the end of the run;
    // `err` what went wrong. The bar is drawn on `err` when `terminal` is set.
    // `files` is the run's list, for the sizes the bar shows before the first
    // byte and the count of files left unsent.
    ConsoleView(std::FILE* out, std::FILE* err, bool terminal,
                std::span<const std::filesystem::path> files,
                Verbosity verbosity = Verbosity::Normal);

    int progressPosition() override { return m_position; }
    void setProgressPosition(int position) override;
    void setProgressRange(int minimum, int maximum) override;
    void showMessage(std::string_view text, std::string_view caption) override;
    void setStatus(std::string_view text) override;
    void returnToIdle() override;
    void endDialog(DialogResult result) override;
    void bytesSent(std::uint64_t sent, std::uint64_t size) override;
    void fileFinished(const std::filesystem::path& path, const TransferOutcome& outcome) override;

    // What became of the last file the run tried; none before the first.
    const std::optional<TransferOutcome>& lastOutcome() const { return m_lastOutcome; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Connecting, Sending, AwaitingReply, Done };

    void draw(bool force);
    void finishLine();
    std::string barLine(int columns) const;
    std::string summary() const;
    std::string laterFilesNotSent() const;

    std::FILE* m_out;
    std::FILE* m_err;
    bool m_terminal;
    std::span<const std::filesystem::path> m_files;
    Verbosity m_verbosity;
    int m_position = 0;
    int m_fileCount = 0;
    int m_filesStarted = 0;
    std::optional<TransferOutcome> m_lastOutcome;

    // The file in flight.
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

// A file name as it may be shown: control characters (a line feed, or the
// escape that starts a terminal command) become '?'.
std::string Printable(std::string_view text);

} // namespace trelvo::cli

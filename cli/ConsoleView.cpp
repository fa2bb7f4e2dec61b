#include "cli/ConsoleView.h"

#include "cli/Interrupt.h"
#include "common/RunMessages.h"
#include "common/Text.h"
#include "upload/RunText.h"
#include "upload/UploadRequest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace trelvo::cli {
namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr int DefaultColumns = 80;
constexpr int NarrowestBar = 10;
constexpr std::size_t TailColumns = 46;

// A line that cannot be written once the run is cancelled is dropped: the
// run ends by its own rules, not when a reader comes.
void Write(std::FILE* stream, std::string_view text) {
    static_cast<void>(WriteUnlessCancelled(stream, text));
}

// Every line holds names and the server's words: none may move the cursor.
void WriteLine(std::FILE* stream, std::string_view text) {
    Write(stream, Printable(text) + "\n");
}

int TerminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return DefaultColumns;
}

// Keeps the end of a long name (its extension tells most) without splitting a
// character; a character takes one column.
std::string FitName(std::string_view name, std::size_t columns) {
    if (Utf8Length(name) <= columns) {
        return std::string(name);
    }
    if (columns <= 3) {
        return std::string(columns, '.');
    }
    return "..." + std::string(Utf8Tail(name, columns - 3));
}

std::string Duration(double seconds) {
    const auto total = static_cast<long long>(std::llround(seconds));
    char text[32];
    if (total >= 3600) {
        static_cast<void>(std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600,
                                        total / 60 % 60, total % 60));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60));
    }
    return text;
}

// Short times to a tenth of a second, longer ones as a clock shows them.
std::string Elapsed(double seconds) {
    if (seconds < 60.0) {
        char text[16];
        static_cast<void>(std::snprintf(text, sizeof text, "%.1f s", seconds));
        return text;
    }
    return Duration(seconds);
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

std::string HumanBytes(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        static_cast<void>(std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]));
    }
    return text;
}

ConsoleView::ConsoleView(std::FILE* out, std::FILE* err, bool terminal,
                         std::span<const std::filesystem::path> files, Verbosity verbosity,
                         bool keepGoing)
    : m_out(out)
    , m_err(err)
    // Quiet means no bar either: only what went wrong reaches the terminal.
    , m_terminal(terminal && verbosity != Verbosity::Quiet)
    , m_files(files)
    , m_verbosity(verbosity)
    , m_keepGoing(keepGoing)
    // A long batch's failures scroll away; a person watching wants the tally.
    , m_showSummary(keepGoing || terminal || verbosity == Verbosity::Verbose) {}

void ConsoleView::showJournalPlan(std::span<const std::string> skipped,
                                  std::span<const std::string> sentAgain) {
    m_skipped = skipped.size();
    if (m_verbosity != Verbosity::Quiet) {
        for (const auto& line : skipped) {
            WriteLine(m_out, line);
        }
    }
    for (const auto& line : sentAgain) {
        WriteLine(m_err, line);
    }
}

void ConsoleView::runStarted(std::span<const std::filesystem::path> files) {
    m_files = files;
}

void ConsoleView::fileStarted(std::size_t index, const std::filesystem::path& path,
                              std::uint64_t size) {
    finishLine();
    m_filesStarted = index + 1;
    m_path = path;
    m_fileName = ShownFileName(path);
    m_phase = Phase::Connecting;
    m_sent = 0;
    m_size = size;
    m_sizeKnown = true;
    m_started = Clock::now();
    if (m_terminal) {
        draw(true);
    } else if (m_verbosity != Verbosity::Quiet) {
        WriteLine(m_out, std::string(UploadingPrefix) + m_fileName);
    }
}

void ConsoleView::phaseChanged(std::size_t /*index*/, TransferPhase phase) {
    if (m_phase == Phase::Done) {
        return;
    }
    switch (phase) {
    case TransferPhase::Connecting:
        break;
    case TransferPhase::Sending:
        m_phase = Phase::Sending;
        draw(true);
        break;
    case TransferPhase::AwaitingReply:
        m_phase = Phase::AwaitingReply;
        if (m_sizeKnown) {
            m_sent = m_size;
        }
        draw(true);
        break;
    case TransferPhase::ReplyRead:
        m_phase = Phase::Done;
        if (!m_sizeKnown) {
            m_size = m_sent;
        }
        if (m_terminal) {
            draw(true);
            finishLine();
        }
        break;
    }
}

void ConsoleView::bytesSent(std::size_t /*index*/, std::uint64_t sent, std::uint64_t size) {
    m_sent = sent;
    m_size = size;
    m_sizeKnown = true;
    draw(false);
}

void ConsoleView::retryScheduled(std::size_t /*index*/, const RetryNotice& notice) {
    finishLine();
    if (m_verbosity != Verbosity::Quiet) {
        WriteLine(m_err, RetryLine(m_fileName, notice));
    }
    // The next attempt starts from nothing: its phases come again.
    m_phase = Phase::Connecting;
    m_sent = 0;
    m_started = Clock::now();
}

void ConsoleView::cancelGraceStarted(std::size_t /*index*/, std::chrono::milliseconds grace) {
    finishLine();
    // Even a quiet run says why the Cancel does not end it at once.
    WriteLine(m_err, CancelGraceLine(m_fileName, grace));
}

void ConsoleView::fileFinished(std::size_t /*index*/, const TransferOutcome& outcome) {
    m_outcomes.push_back(outcome);
    m_finishedPaths.push_back(m_path);
    finishLine();
    // The server's rejections: the run did not do all it was asked, which
    // even a quiet run reports.
    std::string_view marker;
    if (outcome.kind == FileOutcome::LoginRejected) {
        marker = LoginRejectedMessage;
    } else if (outcome.kind == FileOutcome::ProcessingError) {
        marker = ProcessingErrorMessage;
    }
    if (!marker.empty()) {
        std::string text(marker);
        if (const std::string note = ServerWaitNote(outcome); !note.empty()) {
            text.append("; ").append(note);
        }
        WriteLine(m_err, text);
    }
    std::string line = m_path.string(); // escaped as every line is
    if (outcome.accepted()) {
        if (m_verbosity == Verbosity::Verbose) {
            const double elapsed = Seconds(Clock::now() - m_started);
            line.append(": ")
                .append(to_string(outcome))
                .append(" (")
                .append(HumanBytes(static_cast<double>(m_size)))
                .append(" in ")
                .append(Elapsed(elapsed))
                .append(")");
            WriteLine(m_out, line);
        }
        return;
    }
    line.append(" ").append(OutcomeSentence(outcome));
    // A run that goes on tells the files it left in its summary instead.
    if (!m_keepGoing) {
        line.append(laterFilesNotSent());
    }
    WriteLine(m_err, line);
}

std::string ConsoleView::laterFilesNotSent() const {
    const std::size_t left = m_files.size() > m_filesStarted ? m_files.size() - m_filesStarted : 0;
    if (left == 0) {
        return {};
    }
    std::string text(" (");
    text.append(std::to_string(left)).append(left == 1 ? " later file" : " later files");
    text.append(" not sent)");
    return text;
}

void ConsoleView::runFinished(RunEnd end) {
    finishLine();
    switch (end) {
    case RunEnd::Completed:
        if (m_verbosity != Verbosity::Quiet) {
            WriteLine(m_out, CompleteMessage);
        }
        break;
    case RunEnd::Aborted:
        // Even a quiet run reports that it did not do all it was asked.
        WriteLine(m_err, AbortedMessage);
        break;
    case RunEnd::Failed:
        break;
    }
    writeRunSummary();
}

void ConsoleView::writeRunSummary() {
    std::size_t uploaded = 0;
    std::size_t failed = 0;
    std::size_t uncertain = 0;
    for (const auto& outcome : m_outcomes) {
        if (outcome.accepted()) {
            ++uploaded;
        } else if (mayHaveBeenStored(outcome)) {
            ++uncertain;
        } else {
            ++failed;
        }
    }
    const std::size_t notSent =
        m_files.size() > m_filesStarted ? m_files.size() - m_filesStarted : 0;
    const bool allWell = failed == 0 && uncertain == 0 && notSent == 0;
    if (!m_showSummary || (allWell && m_verbosity == Verbosity::Quiet)) {
        return;
    }
    std::string counts = std::to_string(uploaded) + " uploaded";
    const auto add = [&counts](std::size_t count, std::string_view what) {
        if (count > 0) {
            counts.append(", ").append(std::to_string(count)).append(" ").append(what);
        }
    };
    add(m_skipped, "skipped");
    add(failed, "failed");
    add(uncertain, "may have been stored");
    add(notSent, "not sent");
    WriteLine(m_err, counts);
    // Last, so that a failed run's last line names a failed file and why.
    for (std::size_t i = 0; i < m_outcomes.size(); ++i) {
        if (!m_outcomes[i].accepted()) {
            WriteLine(m_err, m_finishedPaths[i].string() + " " + OutcomeSentence(m_outcomes[i]));
        }
    }
}

void ConsoleView::draw(bool force) {
    if (!m_terminal) {
        return;
    }
    const auto now = Clock::now();
    if (!force && now - m_lastDraw < RedrawInterval) {
        return;
    }
    m_lastDraw = now;
    // In one write, so that a Cancel never leaves half a bar. Appended rather
    // than "\r" + ..., which GCC 12 at -O3 takes for an overlapping copy.
    std::string bar = "\r";
    bar += barLine(TerminalColumns(m_err));
    bar += "\x1b[K";
    Write(m_err, bar);
    m_lineOpen = true;
}

void ConsoleView::finishLine() {
    if (m_lineOpen) {
        WriteLine(m_err, "");
        m_lineOpen = false;
    }
}

std::string ConsoleView::summary() const {
    const double elapsed = Seconds(Clock::now() - m_started);
    std::string text;
    switch (m_phase) {
    case Phase::Connecting:
        return "connecting...";
    case Phase::Sending:
        if (!m_sizeKnown) {
            return "sending...";
        }
        break;
    case Phase::Done: {
        text = HumanBytes(static_cast<double>(m_size)) + " in " + Elapsed(elapsed);
        if (elapsed > 0 && m_size > 0) {
            text += "  " + HumanBytes(static_cast<double>(m_size) / elapsed) + "/s";
        }
        return text;
    }
    case Phase::AwaitingReply:
        break;
    }
    if (m_phase == Phase::AwaitingReply) {
        return HumanBytes(static_cast<double>(m_size)) + " sent, waiting for the server";
    }
    text = HumanBytes(static_cast<double>(m_sent)) + "/" + HumanBytes(static_cast<double>(m_size));
    const double rate = elapsed > 0 ? static_cast<double>(m_sent) / elapsed : 0.0;
    if (rate > 0) {
        text += "  " + HumanBytes(rate) + "/s";
    }
    if (rate > 0 && elapsed >= 0.5) {
        text += "  ETA " + Duration(static_cast<double>(m_size - m_sent) / rate);
    }
    return text;
}

std::string ConsoleView::barLine(int columns) const {
    std::string counter;
    if (m_files.size() > 1) {
        // Appended piece by piece: prepending to a temporary makes GCC 12 warn
        // (-Wrestrict) about an overlap that cannot happen.
        counter.append("[")
            .append(std::to_string(m_filesStarted))
            .append("/")
            .append(std::to_string(m_files.size()))
            .append("] ");
    }
    double fraction = 0.0;
    if (m_phase == Phase::Done || m_phase == Phase::AwaitingReply) {
        fraction = 1.0;
    } else if (m_sizeKnown && m_size > 0) {
        fraction = static_cast<double>(m_sent) / static_cast<double>(m_size);
    }
    char percent[8];
    static_cast<void>(
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0)));
    std::string tail(" ");
    tail.append(summary());
    // The bar keeps its width while the text beside it changes.
    const std::size_t tailRoom = std::max<std::size_t>(tail.size(), TailColumns);

    // Room for the name first, then the bar takes what is left.
    const auto width = static_cast<std::size_t>(std::max(columns - 1, 20));
    const std::size_t fixed = Utf8Length(counter) + 1 + 5 + 3 + tailRoom;
    std::size_t nameRoom = width > fixed + NarrowestBar ? width - fixed - NarrowestBar : 8;
    nameRoom = std::min<std::size_t>(nameRoom, std::max<std::size_t>(Utf8Length(m_fileName), 8));
    const std::string name = FitName(m_fileName, nameRoom);
    const std::size_t used = Utf8Length(counter) + Utf8Length(name) + 1 + 5 + 3 + tailRoom;
    std::string line = counter + name + " " + percent;
    if (used + NarrowestBar <= width) {
        const std::size_t barWidth = std::min<std::size_t>(width - used, 40);
        const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(barWidth));
        line.append(" [").append(filled, '#').append(barWidth - filled, '-').append("]");
    }
    line += tail;
    return line;
}

} // namespace trelvo::cli

#include "cli/ConsoleView.h"

#include "common/RunMessages.h"
#include "common/Text.h"
#include "upload/FileStamp.h"
#include "upload/RunText.h"
#include "upload/UploadRequest.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <sys/ioctl.h>
#include <unistd.h>

namespace trelvo::cli {
namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr int DefaultColumns = 80;
// Lines may pile up behind a slow reader this far before the run waits for
// it: far more than a batch says in the time a reader looks away.
constexpr std::size_t LineRoom = std::size_t{1} << 20;

// Asked again at each draw, so the bar follows a resized window. A failed call or a reported width
// of 0 gives 80.
int TerminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return DefaultColumns;
}

} // namespace

ConsoleView::ConsoleView(std::FILE* out, std::FILE* err, bool terminal,
                         std::span<const std::filesystem::path> files, Verbosity verbosity,
                         bool keepGoing, int parallel)
    : m_out(out)
    , m_err(err)
    // Quiet means no bar either: only what went wrong reaches the terminal.
    , m_terminal(terminal && verbosity != Verbosity::Quiet)
    , m_files(files)
    , m_verbosity(verbosity)
    , m_keepGoing(keepGoing)
    // A long batch's failures scroll away; a person watching wants the tally.
    , m_showSummary(keepGoing || terminal || verbosity == Verbosity::Verbose)
    , m_parallel(parallel)
    // A terminal held with Ctrl-S or a pipe read late must not hold a file
    // under way, however many there are.
    , m_output(LineRoom) {}

void ConsoleView::writeLine(std::FILE* stream, std::string_view text) {
    // Every line holds names and the server's words: none may move the cursor.
    m_output.line(stream, Printable(text) + "\n");
}

void ConsoleView::showJournalPlan(std::span<const std::string> skipped,
                                  std::span<const std::string> sentAgain) {
    m_skipped = skipped.size();
    if (m_verbosity != Verbosity::Quiet) {
        for (const auto& line : skipped) {
            writeLine(m_out, line);
        }
    }
    for (const auto& line : sentAgain) {
        writeLine(m_err, line);
    }
}

void ConsoleView::runStarted(std::span<const std::filesystem::path> files) {
    m_files = files;
    m_runStarted = Clock::now();
    if (!m_terminal) {
        return; // only the total line needs the sizes
    }
    m_sizes.assign(files.size(), 0);
    std::ranges::transform(files, m_sizes.begin(), MeasuredSize);
    m_bytes = std::accumulate(m_sizes.begin(), m_sizes.end(), std::uint64_t{0});
    // One name column for the whole run: the lines of files done, left above
    // the block, line up with those still under way.
    for (const auto& file : files) {
        m_longestName = std::max(m_longestName, Utf8Length(ShownFileName(file)));
    }
}

ConsoleView::Transfer* ConsoleView::underWay(std::size_t index) {
    const auto found = m_underWay.find(index);
    return found == m_underWay.end() ? nullptr : &found->second;
}

void ConsoleView::fileStarted(std::size_t index, const std::filesystem::path& path,
                              std::uint64_t size) {
    m_filesStarted = std::max(m_filesStarted, index + 1);
    if (index >= m_sizes.size()) {
        m_sizes.resize(index + 1, 0);
    }
    // As the file measures now: the total follows a file changed since.
    m_bytes = m_bytes - m_sizes[index] + size;
    m_sizes[index] = size;
    Transfer& transfer = m_underWay[index];
    transfer.path = path;
    transfer.progress = TransferProgress{.name = ShownFileName(path),
                                         .phase = Phase::Connecting,
                                         .sent = 0,
                                         .size = size,
                                         .sizeKnown = true,
                                         .started = Clock::now()};
    if (m_terminal) {
        draw(true);
    } else if (m_verbosity != Verbosity::Quiet && m_parallel == 1) {
        // With files at once, lines as they start would mix with lines as
        // others finish, and read as if the one named were the one done.
        writeLine(m_out, std::string(UploadingPrefix) + transfer.progress.name);
    }
}

void ConsoleView::phaseChanged(std::size_t index, TransferPhase phase) {
    Transfer* transfer = underWay(index);
    if (transfer == nullptr || transfer->progress.phase == Phase::Done) {
        return;
    }
    TransferProgress& progress = transfer->progress;
    switch (phase) {
    case TransferPhase::Connecting:
        return;
    case TransferPhase::Sending:
        progress.phase = Phase::Sending;
        break;
    case TransferPhase::AwaitingReply:
        progress.phase = Phase::AwaitingReply;
        if (progress.sizeKnown) {
            progress.sent = progress.size;
        }
        break;
    case TransferPhase::ReplyRead:
        progress.phase = Phase::Done;
        if (!progress.sizeKnown) {
            progress.size = progress.sent;
        }
        break;
    }
    draw(true);
}

void ConsoleView::bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) {
    if (Transfer* transfer = underWay(index)) {
        transfer->progress.sent = sent;
        transfer->progress.size = size;
        transfer->progress.sizeKnown = true;
        draw(false);
    }
}

void ConsoleView::retryScheduled(std::size_t index, const RetryNotice& notice) {
    Transfer* transfer = underWay(index);
    if (transfer == nullptr) {
        return;
    }
    if (m_verbosity != Verbosity::Quiet) {
        writeLine(m_err, RetryLine(transfer->progress.name, notice));
    }
    // The next attempt starts from nothing: its phases come again.
    transfer->progress.phase = Phase::Connecting;
    transfer->progress.sent = 0;
    transfer->progress.started = Clock::now();
    draw(true);
}

void ConsoleView::cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) {
    if (const Transfer* transfer = underWay(index)) {
        // Even a quiet run says why the Cancel does not end it at once.
        writeLine(m_err, CancelGraceLine(transfer->progress.name, grace));
    }
}

void ConsoleView::fileFinished(std::size_t index, const TransferOutcome& outcome) {
    Transfer transfer;
    if (auto found = m_underWay.extract(index)) {
        transfer = std::move(found.mapped());
    } else if (index < m_files.size()) {
        transfer.path = m_files[index];
        transfer.progress.name = ShownFileName(transfer.path);
    }
    const TransferProgress& progress = transfer.progress;
    m_outcomes.push_back(outcome);
    m_finished.push_back({index, transfer.path});
    // Nothing of a finished file is left to send, sent or not.
    m_bytesDone += index < m_sizes.size() ? m_sizes[index] : progress.size;
    if (m_terminal) {
        // Its last state stays above the block, as the line of a file done.
        // Appended rather than "\r" + ..., which GCC 12 at -O3 takes for an
        // overlapping copy.
        std::string done = "\r";
        done += Printable(TransferLine(progress, layout(Utf8Length(progress.name)), Clock::now()));
        done += "\n";
        m_output.line(m_err, std::move(done));
    }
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
        writeLine(m_err, text);
    }
    std::string line = transfer.path.string(); // escaped as every line is
    if (outcome.accepted()) {
        // Files sent at once say each as it is done, since no start line said
        // it; on a terminal the file's last state above the block says it.
        if (m_verbosity == Verbosity::Verbose ||
            (m_parallel > 1 && m_verbosity == Verbosity::Normal && !m_terminal)) {
            line.append(": ")
                .append(to_string(outcome))
                .append(" (")
                .append(HumanBytes(static_cast<double>(progress.size)))
                .append(" in ")
                .append(Elapsed(Seconds(Clock::now() - progress.started)))
                .append(")");
            writeLine(m_out, line);
        }
    } else {
        line.append(" ").append(OutcomeSentence(outcome));
        // A run that goes on tells the files it left in its summary instead.
        if (!m_keepGoing) {
            line.append(laterFilesNotSent());
        }
        writeLine(m_err, line);
    }
    draw(true);
}

std::string ConsoleView::laterFilesNotSent() const {
    // Files still under way are not among them: they finish, and are told.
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
    if (m_terminal) {
        m_output.block(m_err, {});
    }
    switch (end) {
    case RunEnd::Completed:
        if (m_verbosity != Verbosity::Quiet) {
            writeLine(m_out, CompleteMessage);
        }
        break;
    case RunEnd::Aborted:
        // Even a quiet run reports that it did not do all it was asked.
        writeLine(m_err, AbortedMessage);
        break;
    case RunEnd::Failed:
        break;
    }
    writeRunSummary();
    m_output.drain();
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
    writeLine(m_err, counts);
    // Last, so that a failed run's last line names a failed file and why; in
    // the list's order, however the files finished.
    std::vector<std::size_t> order(m_outcomes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, {}, [this](std::size_t i) { return m_finished[i].index; });
    for (const std::size_t i : order) {
        if (!m_outcomes[i].accepted()) {
            writeLine(m_err, m_finished[i].path.string() + " " + OutcomeSentence(m_outcomes[i]));
        }
    }
}

TransferLayout ConsoleView::layout(std::size_t longestName) const {
    longestName = std::max(longestName, m_longestName);
    for (const auto& [index, transfer] : m_underWay) {
        longestName = std::max(longestName, Utf8Length(transfer.progress.name));
    }
    return LayoutTransfers(TerminalColumns(m_err), longestName);
}

std::string ConsoleView::totalLine() const {
    RunProgress run{.filesDone = m_outcomes.size(),
                    .files = m_files.size(),
                    .bytesDone = m_bytesDone,
                    .bytes = m_bytes,
                    .seconds = Seconds(Clock::now() - m_runStarted)};
    for (const auto& [index, transfer] : m_underWay) {
        run.bytesDone += transfer.progress.sent;
    }
    return TotalLine(run);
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
    std::vector<std::string> lines;
    const TransferLayout shared = layout(0);
    for (const auto& [index, transfer] : m_underWay) {
        lines.push_back(Printable(TransferLine(transfer.progress, shared, now)));
    }
    // A run of one file has nothing to add up.
    if (m_files.size() > 1) {
        lines.push_back(totalLine());
    }
    m_output.block(m_err, std::move(lines));
}

} // namespace trelvo::cli

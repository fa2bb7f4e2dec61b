#include "dialogmodel/RunPresenter.h"

#include "upload/RunText.h"
#include "upload/UploadRequest.h"

namespace trelvo {
namespace {

// The whole text gains `detail`; the brief one goes without.
StatusText WithDetail(StatusText text, std::string_view detail) {
    if (text.brief.empty()) {
        text.brief = text.whole;
    }
    text.whole += detail;
    return text;
}

std::string UploadedShare(int accepted, int listSize) {
    return " (" + std::to_string(accepted) + " of " + std::to_string(listSize) +
           " already uploaded)";
}

StatusText UploadingStatus(const std::filesystem::path& path) {
    const std::string name = ShownFileName(path);
    return Briefly(std::string(UploadingPrefix) + name,
                   std::string(UploadingPrefix) + BriefFileName(name));
}

} // namespace

StatusText FailureStatus(const std::filesystem::path& path, const TransferOutcome& outcome) {
    const std::string name = ShownFileName(path);
    std::string whole = name + " " + OutcomeSentence(outcome);
    if (const std::string wait = ServerWaitNote(outcome); !wait.empty()) {
        whole += "; " + wait;
    }
    return Briefly(std::move(whole),
                   BriefFileName(name) + " " + OutcomeSentence(outcome, LineDetail::Brief));
}

StatusText LeftOutStatus(int leftOut, int accepted, int listSize) {
    std::string text = leftOut == 1 ? "1 picture that may already be stored was left out"
                                    : std::to_string(leftOut) +
                                          " pictures that may already be stored were left out";
    return WithDetail({std::move(text), {}}, UploadedShare(accepted, listSize));
}

RunPresenter::RunPresenter(RunDisplay& display, ListShare share)
    : m_display(display)
    , m_share(share) {}

void RunPresenter::runStarted(std::span<const std::filesystem::path> files) {
    const auto count = static_cast<int>(files.size());
    m_display.setProgressRange(0, ProgressUnitsPerFile * count + 1);
    m_display.setProgressPosition(0);
    m_shown = 0;
}

void RunPresenter::fileStarted(std::size_t /*index*/, const std::filesystem::path& path,
                               std::uint64_t /*size*/) {
    // Every file before this one was accepted, so it starts where they ended.
    m_base = m_shown;
    m_path = path;
    m_display.setStatus(UploadingStatus(path));
}

void RunPresenter::phaseChanged(std::size_t /*index*/, TransferPhase phase) {
    switch (phase) {
    case TransferPhase::Connecting:
        if (m_retrying) {
            // The wait is over: the file goes again.
            m_retrying = false;
            m_display.setStatus(UploadingStatus(m_path));
        }
        break;
    case TransferPhase::Sending:
        show(m_base + 1);
        break;
    case TransferPhase::AwaitingReply:
        show(m_base + ProgressUnitsPerFile - 1);
        break;
    case TransferPhase::ReplyRead:
        show(m_base + ProgressUnitsPerFile);
        break;
    }
}

void RunPresenter::bytesSent(std::size_t /*index*/, std::uint64_t sent, std::uint64_t size) {
    if (size == 0) {
        return;
    }
    // Exact in integers; 8 * sent cannot overflow for any file a disk holds.
    const auto eighths = static_cast<int>((sent * 8) / size);
    show(m_base + 1 + eighths);
}

void RunPresenter::retryScheduled(std::size_t /*index*/, const RetryNotice& notice) {
    // The next try runs the file's ten steps again, from where the file began.
    show(m_base);
    m_retrying = true;
    const std::string name = ShownFileName(m_path);
    m_display.setStatus(Briefly(RetryLine(name, notice),
                                RetryLine(BriefFileName(name), notice, LineDetail::Brief)));
}

void RunPresenter::cancelGraceStarted(std::size_t /*index*/, std::chrono::milliseconds grace) {
    const std::string name = ShownFileName(m_path);
    m_display.setStatus(
        Briefly(CancelGraceLine(name, grace), CancelGraceLine(BriefFileName(name), grace)));
}

void RunPresenter::fileFinished(std::size_t /*index*/, const TransferOutcome& outcome) {
    m_last = outcome;
    if (outcome.accepted()) {
        ++m_accepted;
    }
    switch (outcome.kind) {
    case FileOutcome::LoginRejected:
        m_display.showMessage(LoginRejectedMessage, StatusCaption);
        break;
    case FileOutcome::ProcessingError:
        m_display.showMessage(ProcessingErrorMessage, StatusCaption);
        break;
    default:
        break;
    }
}

void RunPresenter::runFinished(RunEnd end) {
    const auto withNote = [this](StatusText status) {
        return m_endNote.empty() ? status : WithDetail(std::move(status), ". " + m_endNote);
    };
    // A message box ends the dialog once it is closed: the note stands on the
    // status line beneath it.
    const auto endWith = [this](std::string_view message) {
        if (!m_endNote.empty()) {
            m_display.setStatus({m_endNote, {}});
        }
        m_display.showMessage(message, StatusCaption);
    };
    switch (end) {
    case RunEnd::Completed:
        if (m_share.leftOut > 0) {
            // Not complete: what was left out is still the user's to decide.
            m_display.setStatus(withNote(LeftOutStatus(
                m_share.leftOut, m_share.acceptedBefore + m_accepted, m_share.listSize)));
        } else {
            endWith(CompleteMessage);
        }
        break;
    case RunEnd::Aborted:
        endWith(AbortedMessage);
        break;
    case RunEnd::Failed: {
        StatusText status = FailureStatus(m_path, m_last);
        if (m_share.listSize > 0) {
            status =
                WithDetail(std::move(status),
                           UploadedShare(m_share.acceptedBefore + m_accepted, m_share.listSize));
        }
        m_display.setStatus(withNote(std::move(status)));
        break;
    }
    }
}

// A position equal to the one shown would cost the user-interface thread a
// round trip for nothing.
void RunPresenter::show(int position) {
    if (position != m_shown) {
        m_display.setProgressPosition(position);
        m_shown = position;
    }
}

} // namespace trelvo

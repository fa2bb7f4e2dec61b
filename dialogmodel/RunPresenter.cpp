#include "dialogmodel/RunPresenter.h"

#include "upload/UploadRequest.h"

namespace trelvo {

std::string FailureStatus(const std::filesystem::path& path, const TransferOutcome& outcome) {
    std::string text = DisplayFileName(path);
    if (outcome.kind == FileOutcome::MayHaveBeenStored) {
        // Not "not uploaded": every byte went out, and the server may well
        // have stored the picture before the wait was given up.
        return text + " was sent whole, but its answer was not awaited, so it may have been stored";
    }
    return text + " was not uploaded: " + to_string(outcome);
}

RunPresenter::RunPresenter(RunDisplay& display)
    : m_display(display) {}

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
    std::string status{UploadingPrefix};
    status += DisplayFileName(path);
    m_display.setStatus(status);
}

void RunPresenter::phaseChanged(std::size_t /*index*/, TransferPhase phase) {
    switch (phase) {
    case TransferPhase::Connecting:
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

void RunPresenter::bytesSent(std::uint64_t sent, std::uint64_t size) {
    if (size == 0) {
        return;
    }
    // Exact in integers; 8 * sent cannot overflow for any file a disk holds.
    const auto eighths = static_cast<int>((sent * 8) / size);
    show(m_base + 1 + eighths);
}

void RunPresenter::fileFinished(std::size_t /*index*/, const TransferOutcome& outcome) {
    m_last = outcome;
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
    switch (end) {
    case RunEnd::Completed:
        m_display.showMessage(CompleteMessage, StatusCaption);
        break;
    case RunEnd::Aborted:
        m_display.showMessage(AbortedMessage, StatusCaption);
        break;
    case RunEnd::Failed:
        m_display.setStatus(FailureStatus(m_path, m_last));
        break;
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

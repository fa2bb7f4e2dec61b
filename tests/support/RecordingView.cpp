#include "tests/support/RecordingView.h"

namespace trelvo::test {

void RecordingView::add(std::string event) {
    const std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

int RecordingView::progressPosition() {
    const std::lock_guard lock(m_mutex);
    return m_position;
}

void RecordingView::setProgressPosition(int position) {
    {
        const std::lock_guard lock(m_mutex);
        m_position = position;
        m_positions.push_back(position);
        m_events.push_back("pos " + std::to_string(position));
    }
    if (onPosition) {
        onPosition(position);
    }
}

void RecordingView::setProgressRange(int minimum, int maximum) {
    add("range " + std::to_string(minimum) + " " + std::to_string(maximum));
}

void RecordingView::showMessage(std::string_view text, std::string_view caption) {
    const std::lock_guard lock(m_mutex);
    m_messages.emplace_back(text);
    m_events.push_back("message " + std::string(caption) + ": " + std::string(text));
}

void RecordingView::setStatus(std::string_view text) {
    add("status " + std::string(text));
}

void RecordingView::returnToIdle() {
    add("idle");
}

void RecordingView::endDialog(DialogResult result) {
    add("end " + std::to_string(static_cast<int>(result)));
}

void RecordingView::bytesSent(std::uint64_t sent, std::uint64_t /*size*/) {
    const std::lock_guard lock(m_mutex);
    m_byteCounts.push_back(sent);
}

void RecordingView::fileFinished(const std::filesystem::path& /*path*/,
                                 const TransferOutcome& outcome) {
    const std::lock_guard lock(m_mutex);
    m_outcomes.push_back(outcome);
}

std::vector<std::uint64_t> RecordingView::byteCounts() const {
    const std::lock_guard lock(m_mutex);
    return m_byteCounts;
}

std::vector<TransferOutcome> RecordingView::outcomes() const {
    const std::lock_guard lock(m_mutex);
    return m_outcomes;
}

std::vector<std::string> RecordingView::events() const {
    const std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<int> RecordingView::positions() const {
    const std::lock_guard lock(m_mutex);
    return m_positions;
}

std::vector<std::string> RecordingView::messages() const {
    const std::lock_guard lock(m_mutex);
    return m_messages;
}

} // namespace trelvo::test

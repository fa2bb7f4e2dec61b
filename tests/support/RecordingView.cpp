#include "tests/support/RecordingView.h"

namespace trelvo::test {

class RecordingView::Display final : public RunDisplay {
public:
    explicit Display(RecordingView& view)
        : m_view(view) {}

    void setProgressRange(int minimum, int maximum) override {
        m_view.add("range " + std::to_string(minimum) + " " + std::to_string(maximum));
    }
    void setProgressPosition(int position) override {
        {
            const std::lock_guard lock(m_view.m_mutex);
            m_view.m_positions.push_back(position);
            m_view.m_events.push_back("pos " + std::to_string(position));
        }
        if (m_view.onPosition) {
            m_view.onPosition(position);
        }
    }
    void setStatus(const StatusText& text) override { m_view.add("status " + text.whole); }
    void showMessage(std::string_view text, std::string_view caption) override {
        const std::lock_guard lock(m_view.m_mutex);
        m_view.m_messages.emplace_back(text);
        m_view.m_events.push_back("message " + std::string(caption) + ": " + std::string(text));
    }

private:
    RecordingView& m_view;
};

// The presenter is handed *m_display, so the display must be declared, and thus built, first; it
// is also destroyed last.
RecordingView::RecordingView()
    : m_display(std::make_unique<Display>(*this))
    , m_presenter(std::make_unique<RunPresenter>(*m_display)) {}

// Defined here because unique_ptr needs the complete Display type to delete it, and the header
// only declares that class.
RecordingView::~RecordingView() = default;

// Takes the mutex itself, so the caller must not hold it.
void RecordingView::add(std::string event) {
    const std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

// Stores nothing of its own; the run's start shows only through what the presenter draws.
void RecordingView::runStarted(std::span<const std::filesystem::path> files) {
    m_presenter->runStarted(files);
}

void RecordingView::fileStarted(std::size_t index, const std::filesystem::path& path,
                                std::uint64_t size) {
    m_presenter->fileStarted(index, path, size);
}

void RecordingView::phaseChanged(std::size_t index, TransferPhase phase) {
    {
        const std::lock_guard lock(m_mutex);
        m_phases.push_back(phase);
    }
    m_presenter->phaseChanged(index, phase);
}

void RecordingView::bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) {
    {
        const std::lock_guard lock(m_mutex);
        m_byteCounts.push_back(sent);
    }
    m_presenter->bytesSent(index, sent, size);
}

void RecordingView::retryScheduled(std::size_t index, const RetryNotice& notice) {
    m_presenter->retryScheduled(index, notice);
}

void RecordingView::cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) {
    m_presenter->cancelGraceStarted(index, grace);
}

void RecordingView::fileFinished(std::size_t index, const TransferOutcome& outcome) {
    {
        const std::lock_guard lock(m_mutex);
        m_outcomes.push_back(outcome);
    }
    m_presenter->fileFinished(index, outcome);
}

void RecordingView::runFinished(RunEnd end) {
    // Comes before the end marker, so that whatever the presenter draws for the end stands ahead
    // of "end 1", "end 2" or "idle" in the events.
    m_presenter->runFinished(end);
    switch (end) {
    case RunEnd::Completed:
        add("end 1");
        break;
    case RunEnd::Aborted:
        add("end 2");
        break;
    case RunEnd::Failed:
        add("idle");
        break;
    }
}

std::vector<std::uint64_t> RecordingView::byteCounts() const {
    const std::lock_guard lock(m_mutex);
    return m_byteCounts;
}

std::vector<TransferOutcome> RecordingView::outcomes() const {
    const std::lock_guard lock(m_mutex);
    return m_outcomes;
}

std::vector<TransferPhase> RecordingView::phases() const {
    const std::lock_guard lock(m_mutex);
    return m_phases;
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

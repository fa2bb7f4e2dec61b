#pragma once
// Writes down a run as the engine tells it and as a dialog would show it, for
// tests that drive the engine without widgets: the events go through the
// dialogs' own RunPresenter, so what is recorded is what a dialog draws, and
// each run's end is recorded as the dialog acts on it. Safe to read from the
// test's thread while a worker runs.

#include "dialogmodel/RunPresenter.h"
#include "upload/RunObserver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trelvo::test {

class RecordingView final : public RunObserver {
public:
    RecordingView();
    ~RecordingView() override;
    RecordingView(const RecordingView&) = delete;
    RecordingView& operator=(const RecordingView&) = delete;

    void runStarted(std::span<const std::filesystem::path> files) override;
    void fileStarted(std::size_t index, const std::filesystem::path& path,
                     std::uint64_t size) override;
    void phaseChanged(std::size_t index, TransferPhase phase) override;
    void bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) override;
    void retryScheduled(std::size_t index, const RetryNotice& notice) override;
    void cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) override;
    void fileFinished(std::size_t index, const TransferOutcome& outcome) override;
    void runFinished(RunEnd end) override;

    // What a dialog draws: "range 0 11", "pos 3", "status ...",
    // "message <caption>: <text>"; and how it ends: "idle" (the failure end),
    // "end 1" (completion) or "end 2" (abort).
    std::vector<std::string> events() const;
    std::vector<int> positions() const; // every position drawn, in order
    std::vector<std::string> messages() const;
    std::vector<std::uint64_t> byteCounts() const; // every count passed to bytesSent
    std::vector<TransferOutcome> outcomes() const; // one per file the run finished
    std::vector<TransferPhase> phases() const;     // every phase, in order

    // Runs on the worker's thread at each progress step, e.g. to press Cancel.
    std::function<void(int position)> onPosition;

private:
    class Display;
    void add(std::string event);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<int> m_positions;
    std::vector<std::string> m_messages;
    std::vector<std::uint64_t> m_byteCounts;
    std::vector<TransferOutcome> m_outcomes;
    std::vector<TransferPhase> m_phases;
    std::unique_ptr<Display> m_display;
    std::unique_ptr<RunPresenter> m_presenter;
};

} // namespace trelvo::test

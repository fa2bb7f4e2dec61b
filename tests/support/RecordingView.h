#pragma once
// An UploadView that writes down every call, for tests that drive the engine
// without widgets. Safe to read from the test's thread while a worker runs.

#include "upload/UploadView.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace trelvo::test {

class RecordingView : public UploadView {
public:
    int progressPosition() override;
    void setProgressPosition(int position) override;
    void setProgressRange(int minimum, int maximum) override;
    void showMessage(std::string_view text, std::string_view caption) override;
    void setStatus(std::string_view text) override;
    void returnToIdle() override;
    void endDialog(DialogResult result) override;
    void bytesSent(std::uint64_t sent, std::uint64_t size) override;
    void fileFinished(const std::filesystem::path& path, const TransferOutcome& outcome) override;

    // "pos 3", "range 0 11", "message <caption>: <text>", "status ...", "idle", "end 1"
    std::vector<std::string> events() const;
    std::vector<int> positions() const; // every position set, in order
    std::vector<std::string> messages() const;
    std::vector<std::uint64_t> byteCounts() const; // every count passed to bytesSent
    std::vector<TransferOutcome> outcomes() const; // one per file the run finished

    // Runs on the worker's thread at each progress step, e.g. to press Cancel.
    std::function<void(int position)> onPosition;

private:
    void add(std::string event);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<int> m_positions;
    std::vector<std::string> m_messages;
    std::vector<std::uint64_t> m_byteCounts;
    std::vector<TransferOutcome> m_outcomes;
    int m_position = 0;
};

} // namespace trelvo::test

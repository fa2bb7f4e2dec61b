#pragma once
// What a dialog shows of a run, worked out from the engine's events: the
// progress bar's range and its ten positions per file, the status line, and
// the message boxes. Both dialogs draw from it, so they show the same run the
// same way. It lives on the worker's thread with the run; only what changes on
// screen reaches the display, which carries it to the user-interface thread.

#include "common/RunMessages.h"
#include "dialogmodel/StatusText.h"
#include "upload/RunObserver.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr int ProgressUnitsPerFile = 10;

// The drawing side of a dialog, as far as a run reaches it. Each call returns
// once the dialog has done it; texts are UTF-8.
class RunDisplay {
public:
    virtual ~RunDisplay() = default;
    virtual void setProgressRange(int minimum, int maximum) = 0;
    virtual void setProgressPosition(int position) = 0;
    // The status line takes `text`; the login controls are written again
    // from the members read at Upload, and the dialog repaints.
    virtual void setStatus(const StatusText& text) = 0;
    // A modal message owned by the dialog; returns once the user closed it.
    virtual void showMessage(std::string_view text, std::string_view caption) = 0;

protected:
    RunDisplay() = default;
    RunDisplay(const RunDisplay&) = default;
    RunDisplay& operator=(const RunDisplay&) = default;
};

// The status line of the failure end: the file and what became of it, e.g.
// "a.png was not uploaded: no connection to the server", with the addresses
// tried and the wait the server asked for; briefly, the file and the reason.
StatusText FailureStatus(const std::filesystem::path& path, const TransferOutcome& outcome);

// Where a run stands in the dialog's list: a run sends only the entries the
// server has not taken yet.
struct ListShare {
    int listSize = 0;       // entries in the list; 0: no list, the status says no share
    int acceptedBefore = 0; // accepted in earlier runs, so not sent again
    int leftOut = 0;        // may already be stored, and the user chose not to send them
};

// The status line when a run left pictures out that may already be stored,
// e.g. "2 pictures that may already be stored were left out (48 of 50
// already uploaded)".
StatusText LeftOutStatus(int leftOut, int accepted, int listSize);

class RunPresenter final : public RunObserver {
public:
    explicit RunPresenter(RunDisplay& display, ListShare share = {});

    void runStarted(std::span<const std::filesystem::path> files) override;
    void fileStarted(std::size_t index, const std::filesystem::path& path,
                     std::uint64_t size) override;
    void phaseChanged(std::size_t index, TransferPhase phase) override;
    void bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) override;
    void retryScheduled(std::size_t index, const RetryNotice& notice) override;
    void cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) override;
    void fileFinished(std::size_t index, const TransferOutcome& outcome) override;
    void runFinished(RunEnd end) override;

    // Said once the run has ended, after what the end itself says (before its
    // message, when a message ends it).
    void setEndNote(std::string note) { m_endNote = std::move(note); }

private:
    void show(int position); // only a position that differs from the one shown

    RunDisplay& m_display;
    ListShare m_share;
    int m_accepted = 0;           // in this run
    bool m_retrying = false;      // a wait before the current file's next try was shown
    int m_base = 0;               // the position where the current file started
    int m_shown = 0;              // the position the display shows
    std::filesystem::path m_path; // the current file
    TransferOutcome m_last{};     // what became of it
    std::string m_endNote;
};

} // namespace trelvo

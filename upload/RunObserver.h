#pragma once
// What the engine tells of a run, as it happens. The engine only reports: it
// never asks an observer anything, and it chooses no texts.
//
// A run may send several files at once (RunOptions::parallel). Then:
// - every event of a file carries the file's index in the run's list;
// - the events of different files may interleave, but each file's own
//   events keep their order, and fileStarted comes in list order;
// - calls still come one at a time: they may come on the run's own threads,
//   but never two at once, and each happens before the next, so an observer
//   needs no lock of its own;
// - while a call runs, the file that made it waits, and so does any other
//   file that has something to tell: an observer that may block (a terminal
//   nobody reads) must queue what it has to do elsewhere.
// With one file at a time (the default), every call comes on the thread that
// runs UploadAllFiles, in the order things happen.

#include "upload/TransferOutcome.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace trelvo {

enum class RunEnd { Completed, Aborted, Failed };

// Where one file's exchange stands. Each phase comes once per attempt, in
// this order, even when the attempt needs a second request (a picture found
// to hold the boundary's delimiter after its request began goes again with
// another). A file tried again after a retryScheduled starts over at
// Connecting.
enum class TransferPhase {
    Connecting,    // looking the server up and connecting
    Sending,       // the request's head is out; the file's bytes follow
    AwaitingReply, // every byte of the file is out; the request's end and the reply follow
    ReplyRead,     // the reply was read to its end, or the wait for it ended
};

// A file's attempt failed in a way the server cannot have stored, and it is
// tried again after a wait.
struct RetryNotice {
    int attempt = 2;  // the attempt that follows the wait, counted from 1
    int attempts = 4; // how many the file may have in all
    std::chrono::milliseconds delay{0};
    TransferOutcome reason{}; // what ended the attempt before
};

class RunObserver {
public:
    virtual ~RunObserver() = default;

    virtual void runStarted(std::span<const std::filesystem::path> files) {
        static_cast<void>(files);
    }
    // `size` is what the file measured as the run reached it; 0 when it could
    // not be measured.
    virtual void fileStarted(std::size_t index, const std::filesystem::path& path,
                             std::uint64_t size) {
        static_cast<void>(index), static_cast<void>(path), static_cast<void>(size);
    }
    virtual void phaseChanged(std::size_t index, TransferPhase phase) {
        static_cast<void>(index), static_cast<void>(phase);
    }
    // After every piece of the file's bytes; observers that draw less often
    // than that decide for themselves how often to draw. Within an attempt the
    // count only grows: a second request for the file is silent until it
    // passes the first one's. A new attempt counts from 0 again.
    virtual void bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) {
        static_cast<void>(index), static_cast<void>(sent), static_cast<void>(size);
    }
    // Before the wait; a Cancel during it ends the file with `notice.reason`.
    virtual void retryScheduled(std::size_t index, const RetryNotice& notice) {
        static_cast<void>(index), static_cast<void>(notice);
    }
    // A Cancel came while the answer to a file sent whole was awaited: the
    // answer is awaited `grace` longer, so one already on its way is heard.
    virtual void cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) {
        static_cast<void>(index), static_cast<void>(grace);
    }
    // Once per file, after its last attempt.
    virtual void fileFinished(std::size_t index, const TransferOutcome& outcome) {
        static_cast<void>(index), static_cast<void>(outcome);
    }
    virtual void runFinished(RunEnd end) { static_cast<void>(end); }

protected:
    RunObserver() = default;
    RunObserver(const RunObserver&) = default;
    RunObserver& operator=(const RunObserver&) = default;
};

// One run told to two observers, each event to `first` and then to
// `second`: a front end that also keeps or records what happened (the
// dialog's records, the command line's journal) watches beside the view
// instead of passing every event on itself.
class TeeObserver final : public RunObserver {
public:
    TeeObserver(RunObserver& first, RunObserver& second)
        : m_first(first)
        , m_second(second) {}

    void runStarted(std::span<const std::filesystem::path> files) override {
        m_first.runStarted(files);
        m_second.runStarted(files);
    }
    void fileStarted(std::size_t index, const std::filesystem::path& path,
                     std::uint64_t size) override {
        m_first.fileStarted(index, path, size);
        m_second.fileStarted(index, path, size);
    }
    void phaseChanged(std::size_t index, TransferPhase phase) override {
        m_first.phaseChanged(index, phase);
        m_second.phaseChanged(index, phase);
    }
    void bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) override {
        m_first.bytesSent(index, sent, size);
        m_second.bytesSent(index, sent, size);
    }
    void retryScheduled(std::size_t index, const RetryNotice& notice) override {
        m_first.retryScheduled(index, notice);
        m_second.retryScheduled(index, notice);
    }
    void cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) override {
        m_first.cancelGraceStarted(index, grace);
        m_second.cancelGraceStarted(index, grace);
    }
    void fileFinished(std::size_t index, const TransferOutcome& outcome) override {
        m_first.fileFinished(index, outcome);
        m_second.fileFinished(index, outcome);
    }
    void runFinished(RunEnd end) override {
        m_first.runFinished(end);
        m_second.runFinished(end);
    }

private:
    RunObserver& m_first;
    RunObserver& m_second;
};

} // namespace trelvo

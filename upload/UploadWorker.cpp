#include "upload/UploadWorker.h"

#include "upload/FileStamp.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace trelvo {
namespace {

// Hands each event of a file's exchange on under the run's lock, so that the
// files sent at once tell their observer one event at a time.
class SerialisedObserver final : public RunObserver {
public:
    SerialisedObserver(RunObserver& observer, std::mutex& mutex)
        : m_observer(observer)
        , m_mutex(mutex) {}

    void phaseChanged(std::size_t index, TransferPhase phase) override {
        const std::lock_guard lock(m_mutex);
        m_observer.phaseChanged(index, phase);
    }
    void bytesSent(std::size_t index, std::uint64_t sent, std::uint64_t size) override {
        const std::lock_guard lock(m_mutex);
        m_observer.bytesSent(index, sent, size);
    }
    void retryScheduled(std::size_t index, const RetryNotice& notice) override {
        const std::lock_guard lock(m_mutex);
        m_observer.retryScheduled(index, notice);
    }
    void cancelGraceStarted(std::size_t index, std::chrono::milliseconds grace) override {
        const std::lock_guard lock(m_mutex);
        m_observer.cancelGraceStarted(index, grace);
    }

private:
    RunObserver& m_observer;
    std::mutex& m_mutex;
};

// Later ends outweigh earlier ones: a run that was cancelled after an
// accepted file, and then lost one still under way, has failed.
RunEnd Worse(std::optional<RunEnd> a, RunEnd b) {
    return a && *a == RunEnd::Failed ? RunEnd::Failed : b;
}

// One run over the list, with up to `parallel` files under way. Each slot
// takes the next file as soon as it is free; with one slot the run is the
// calling thread's own loop, as it always was.
class ListRun {
public:
    ListRun(RunObserver& observer, const UploadJob& job, const std::atomic<bool>& abort,
            const RunOptions& options)
        : m_observer(observer)
        , m_job(job)
        , m_abort(abort)
        , m_options(options) {}

    RunEnd run() {
        m_observer.runStarted(m_job.files);
        const auto slots = std::min<std::size_t>(
            static_cast<std::size_t>(std::clamp(m_options.parallel, 1, MaxParallel)),
            std::max<std::size_t>(m_job.files.size(), 1));
        {
            // The calling thread is a slot too; the others join it before the run ends.
            std::vector<std::jthread> others;
            others.reserve(slots - 1);
            for (std::size_t i = 1; i < slots; ++i) {
                try {
                    others.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    break; // a system short of threads gets a run with fewer slots, not none
                }
            }
            work();
        }
        const RunEnd end = m_end.value_or(m_failed ? RunEnd::Failed : RunEnd::Completed);
        m_observer.runFinished(end);
        return end;
    }

private:
    void work() {
        while (const auto index = start()) {
            const TransferOutcome outcome = tryFile(*index);
            finish(*index, outcome);
        }
    }

    // The next file, told as started under the lock, so that files start in
    // list order whichever slot takes them.
    std::optional<std::size_t> start() {
        const std::lock_guard lock(m_mutex);
        if (m_end || m_next >= m_job.files.size()) {
            return std::nullopt;
        }
        const std::size_t index = m_next++;
        const auto& path = m_job.files[index];
        m_observer.fileStarted(index, path, MeasuredSize(path));
        return index;
    }

    void finish(std::size_t index, const TransferOutcome& outcome) {
        const std::lock_guard lock(m_mutex);
        m_observer.fileFinished(index, outcome);
        if (!outcome.accepted()) {
            m_failed = true;
            const bool loginRejected = outcome.kind == FileOutcome::LoginRejected;
            if (loginRejected) {
                m_loginRejected.store(true);
            }
            if (!m_options.keepGoing || m_abort.load() || loginRejected) {
                m_end = Worse(m_end, RunEnd::Failed);
            }
        } else if (m_abort.load()) {
            m_end = Worse(m_end, RunEnd::Aborted);
        }
    }

    // One file, tried as often as the rules let it: each try is a fresh
    // exchange, from opening the file on.
    TransferOutcome tryFile(std::size_t index) {
        RetryPacing& pacing = m_options.pacing != nullptr ? *m_options.pacing : SystemRetryPacing();
        const int attempts = 1 + std::clamp(m_options.retries, 0, MaxRetries);
        const AbortSignal stop(m_abort, m_loginRejected);
        for (int attempt = 1;; ++attempt) {
            TransferOutcome outcome = TransferFile(m_events, m_job.endpoint, m_job.userName,
                                                   m_job.password, m_job.files[index], m_abort,
                                                   m_options.transfer, index, &m_loginRejected);
            if (outcome.kind == FileOutcome::CancelledWhileSending && !m_abort.load() &&
                m_loginRejected.load()) {
                outcome.kind = FileOutcome::StoppedAfterLoginRejected;
            }
            if (outcome.accepted() || attempt >= attempts || stop.load()) {
                return outcome;
            }
            const RetryDecision decision = DecideRetry(outcome);
            if (!decision.retry) {
                return outcome;
            }
            const RetryNotice notice{.attempt = attempt + 1,
                                     .attempts = attempts,
                                     .delay =
                                         RetryDelay(attempt, pacing.jitter(), decision.serverWait),
                                     .reason = outcome};
            m_events.retryScheduled(index, notice);
            if (!pacing.wait(notice.delay, stop)) {
                return outcome;
            }
        }
    }

    RunObserver& m_observer;
    const UploadJob& m_job;
    const std::atomic<bool>& m_abort;
    const RunOptions& m_options;

    // Guards every call to the observer and what follows from here on.
    std::mutex m_mutex;
    SerialisedObserver m_events{m_observer, m_mutex};
    std::size_t m_next = 0;
    bool m_failed = false;
    std::optional<RunEnd> m_end; // set once the run starts no further file
    // Read by every exchange under way, without the lock.
    std::atomic<bool> m_loginRejected{false};
};

} // namespace

RunEnd UploadAllFiles(RunObserver& observer, const UploadJob& job, const std::atomic<bool>& abort,
                      const RunOptions& options) {
    return ListRun(observer, job, abort, options).run();
}

} // namespace trelvo

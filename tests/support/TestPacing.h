#pragma once
// The waits between a file's tries without the clock: they end at once, or,
// held, when the test lets them go or the run is cancelled. No jitter, so the
// back-off a dialog shows is the plain one (1 s, 2 s, 4 s).

#include "upload/RetryPolicy.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace trelvo::test {

class TestPacing final : public RetryPacing {
public:
    bool wait(std::chrono::milliseconds delay, const AbortSignal& abort) override {
        m_lastDelay = delay.count();
        m_waiting = true;
        ++m_waits;
        // A poll at a millisecond: the test's own stand-in for the clock.
        while (m_held && !abort.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_waiting = false;
        return !abort.load();
    }
    double jitter() override { return 0.0; }

    // Held waits last until release() or the abort request.
    void hold() { m_held = true; }
    void release() { m_held = false; }
    bool waiting() const { return m_waiting; }
    int waits() const { return m_waits; }
    std::chrono::milliseconds lastDelay() const { return std::chrono::milliseconds(m_lastDelay); }

private:
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_waiting{false};
    std::atomic<int> m_waits{0};
    std::atomic<long long> m_lastDelay{0};
};

} // namespace trelvo::test

#pragma once
// The one way a test waits for what another thread or process does: it looks
// again every few milliseconds until the condition holds or the time is up.

#include <chrono>
#include <functional>
#include <thread>

namespace trelvo::test {

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace trelvo::test

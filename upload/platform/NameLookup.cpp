#include "upload/platform/NameLookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace trelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks at the abort flag, as the connection's waits do.
constexpr std::chrono::milliseconds AbortPollInterval{50};

std::atomic<NameLookup> g_testLookup{nullptr};

// What the look-up thread hands back; shared, since the thread may outlive the wait.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<Ipv4Address> address;
};

} // namespace

void SetNameLookupForTesting(NameLookup lookup) {
    g_testLookup.store(lookup);
}

IoStatus LookUpIPv4(const std::string& host, Clock::time_point deadline,
                    const std::atomic<bool>& abort, Ipv4Address& address) {
    const NameLookup stand = g_testLookup.load();
    if (stand == nullptr) {
        // A dotted address needs no resolver, and no thread.
        if (const auto numeric = SystemLookUp(host, true)) {
            address = *numeric;
            return IoStatus::Ok;
        }
    }
    auto pending = std::make_shared<PendingLookup>();
    std::thread worker;
    try {
        worker = std::thread([pending, host, stand] {
            auto found = stand != nullptr ? stand(host) : SystemLookUp(host, false);
            {
                const std::lock_guard lock(pending->mutex);
                pending->address = found;
                pending->done = true;
            }
            pending->answered.notify_all();
        });
    } catch (const std::system_error&) {
        return IoStatus::Failed;
    }

    std::unique_lock lock(pending->mutex);
    while (!pending->done) {
        const IoStatus given = abort.load()               ? IoStatus::Aborted
                               : Clock::now() >= deadline ? IoStatus::TimedOut
                                                          : IoStatus::Ok;
        if (given != IoStatus::Ok) {
            // A resolver cannot be stopped; its answer is no longer wanted.
            lock.unlock();
            worker.detach();
            return given;
        }
        pending->answered.wait_until(lock, std::min(Clock::now() + AbortPollInterval, deadline));
    }
    lock.unlock();
    worker.join();
    if (!pending->address) {
        return IoStatus::Failed;
    }
    address = *pending->address;
    return IoStatus::Ok;
}

} // namespace trelvo::platform

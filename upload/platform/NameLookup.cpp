#include "upload/platform/NameLookup.h"

#include <condition_variable>
#include <cstdio>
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
    LookupAnswer answer;
};

std::string Ipv6Text(const IpAddress& address) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i] = (unsigned{address.bytes[2 * i]} << 8U) | address.bytes[2 * i + 1];
    }
    // The longest run of two or more zero groups becomes "::", the first of equals.
    std::size_t runStart = groups.size();
    // Starting at 1 with a strict comparison below keeps a lone zero group as "0". Without a
    // longer run, runStart stays at 8, an index the print loop never reaches.
    std::size_t runLength = 1;
    for (std::size_t i = 0; i < groups.size();) {
        std::size_t j = i;
        while (j < groups.size() && groups[j] == 0) {
            ++j;
        }
        if (j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        // Jumps past the run just measured, or by one where no run began, so the loop always
        // advances.
        i = j == i ? i + 1 : j;
    }
    std::string text;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i == runStart) {
            text += "::";
            // The loop's own ++i takes the last step. For ::1 the run starts at 0 with length 7,
            // so i goes to 6, then 7, and only the final "1" is printed.
            i += runLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        std::array<char, 8> hex{};
        const int length = std::snprintf(hex.data(), hex.size(), "%x", groups[i]);
        text.append(hex.data(), static_cast<std::size_t>(length));
    }
    return text;
}

} // namespace

IpAddress IpAddress::V4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    IpAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

IpAddress IpAddress::V6Loopback() {
    IpAddress address;
    address.v6 = true;
    address.bytes[15] = 1;
    return address;
}

std::string to_string(const IpAddress& address, std::uint16_t port) {
    std::string text;
    if (address.v6) {
        // With a port, the colons of the address need the brackets.
        if (port != 0) {
            text += '[';
        }
        text += Ipv6Text(address);
        if (port != 0) {
            text += ']';
        }
    } else {
        for (std::size_t i = 0; i < 4; ++i) {
            if (i != 0) {
                text += '.';
            }
            text += std::to_string(address.bytes[i]);
        }
    }
    if (port != 0) {
        text += ':';
        text += std::to_string(port);
    }
    return text;
}

void SetNameLookupForTesting(NameLookup lookup) {
    g_testLookup.store(lookup);
}

std::vector<IpAddress> InterleaveFamilies(const std::vector<IpAddress>& addresses) {
    if (addresses.empty()) {
        return {};
    }
    std::vector<IpAddress> first;
    std::vector<IpAddress> other;
    for (const IpAddress& address : addresses) {
        (address.v6 == addresses.front().v6 ? first : other).push_back(address);
    }
    std::vector<IpAddress> order;
    order.reserve(addresses.size());
    // Answers v6 A, v6 B, v4 C come out as A, C, B. Once the shorter family runs out, the rest of
    // the longer one follows in its own order.
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) {
            order.push_back(first[i]);
        }
        if (i < other.size()) {
            order.push_back(other[i]);
        }
    }
    return order;
}

IoStatus LookUpAddresses(const std::string& host, Clock::time_point deadline,
                         const AbortSignal& abort, std::vector<IpAddress>& addresses) {
    const NameLookup stand = g_testLookup.load();
    if (stand == nullptr) {
        // An address literal needs no resolver, and no thread.
        if (auto numeric = SystemLookUp(host, true); !numeric.addresses.empty()) {
            addresses = std::move(numeric.addresses);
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
                pending->answer = std::move(found);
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
    if (pending->answer.addresses.empty()) {
        return pending->answer.failedForNow ? IoStatus::TryLater : IoStatus::Failed;
    }
    addresses = std::move(pending->answer.addresses);
    return IoStatus::Ok;
}

} // namespace trelvo::platform

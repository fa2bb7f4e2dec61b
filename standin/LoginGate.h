#pragma once
// What stands between a login and the costly password check: a login that
// passed the check recently is recognised again for a few minutes without it,
// the costly checks run no more at once than there are cores, and an account
// or an address that keeps failing has to wait longer each time before it may
// try again.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trelvo::standin {

struct LoginGateSettings {
    // How long a login that passed the check is recognised without it.
    std::chrono::seconds remember{300};
    // Costly checks at once; 0 means one per core.
    unsigned parallelChecks = 0;
    // Failures without a wait; each failure after these doubles the wait.
    unsigned freeFailuresPerAccount = 3;
    unsigned freeFailuresPerAddress = 5;
    std::chrono::seconds firstWait{1};
    std::chrono::seconds longestWait{30};
};

struct LoginVerdict {
    enum class Kind { Accepted, Rejected, Waiting };
    Kind kind = Kind::Rejected;
    // For Waiting: how long until the next attempt is heard, rounded up.
    std::chrono::seconds retryAfter{0};
};

class LoginGate {
public:
    using Clock = std::chrono::steady_clock;
    // Where the gate reads the time; a test passes its own, so that a back-off
    // is waited out without waiting.
    using Now = std::function<Clock::time_point()>;

    explicit LoginGate(LoginGateSettings settings = {}, Now now = Clock::now);
    ~LoginGate();
    LoginGate(const LoginGate&) = delete;
    LoginGate& operator=(const LoginGate&) = delete;

    // `verify` is the costly check; it runs only when the login is neither
    // waiting out a back-off nor recognised.
    LoginVerdict check(std::string_view address, std::string_view user, std::string_view password,
                       const std::function<bool()>& verify);

    // Any other costly hashing (a new account's password) under the same bound.
    void runCostly(const std::function<void()>& work);

private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
        Clock::time_point waitUntil;
    };
    using Key = std::array<unsigned char, 32>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

    Key keyOf(std::string_view user, std::string_view password) const;
    void recordFailure(std::unordered_map<std::string, Failures>& table, const std::string& name,
                       unsigned freeFailures, Clock::time_point now);
    std::chrono::seconds waitFor(const std::unordered_map<std::string, Failures>& table,
                                 const std::string& name, Clock::time_point now) const;

    LoginGateSettings m_settings;
    Now m_now;
    std::counting_semaphore<1024> m_costly;
    // Keys the remembered logins; made afresh for every process, never stored.
    std::array<unsigned char, 32> m_secret{};

    std::mutex m_mutex;
    std::unordered_map<Key, Clock::time_point, KeyHash> m_remembered;
    std::unordered_map<std::string, Failures> m_accountFailures;
    std::unordered_map<std::string, Failures> m_addressFailures;
};

// A bucket per client address: `burst` requests at once, then one more each `interval`.
class AddressRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    AddressRateLimit(unsigned burst, std::chrono::seconds interval);

    // 0 when the request may go ahead, otherwise how long to wait, rounded up.
    std::chrono::seconds take(const std::string& address);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };
    unsigned m_burst;
    std::chrono::seconds m_interval;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
};

} // namespace trelvo::standin

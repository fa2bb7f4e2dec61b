/*
 * Decides whether a login is accepted, rejected or told to wait, and limits how often clients may
 * ask. check looks at back-offs and remembered logins under the mutex, runs the costly check under
 * a semaphore without the mutex, then takes the mutex again to record the outcome. runCostly
 * shares that semaphore, so other hashing competes for the same slots. AddressRateLimit is
 * separate, with its own mutex and a token bucket for each address.
 */
#include "standin/LoginGate.h"

#include <algorithm>
#include <cstring>
#include <sodium.h>
#include <thread>

namespace trelvo::standin {
namespace {

// Failure records and remembered logins are bounded, so that a flood of made-up
// names or addresses costs memory only up to these counts.
constexpr std::size_t MaxRemembered = 4096;
// Size at which a failure table, or the rate limiter's buckets, is pruned before another entry
// goes in.
constexpr std::size_t MaxFailureRecords = 16384;
constexpr auto ForgetFailuresAfter = std::chrono::minutes(15);

// The upper bound matches the semaphore's template maximum, which its starting count must not
// exceed. The lower bound covers hardware_concurrency returning 0 when the count is unknown, as a
// semaphore with no slots would block every check.
unsigned CostlyChecksAtOnce(unsigned asked) {
    if (asked != 0) {
        return std::min(asked, 1024u);
    }
    return std::clamp(std::thread::hardware_concurrency(), 1u, 1024u);
}

// Rounding up keeps a wait of a few milliseconds from becoming 0, which callers read as "go
// ahead".
std::chrono::seconds RoundUp(LoginGate::Clock::duration duration) {
    return std::chrono::ceil<std::chrono::seconds>(duration);
}

} // namespace

LoginGate::LoginGate(LoginGateSettings settings, Now now)
    : m_settings(settings)
    , m_now(std::move(now))
    , m_costly(static_cast<std::ptrdiff_t>(CostlyChecksAtOnce(settings.parallelChecks))) {
    // sodium_init returns 1 if the library was already set up, so only a negative result is a
    // failure. It must come before the random bytes are drawn.
    if (sodium_init() < 0) {
        std::abort(); // no source of random bytes: nothing here could be kept safe
    }
    randombytes_buf(m_secret.data(), m_secret.size());
}

LoginGate::~LoginGate() {
    // sodium_memzero is used because an ordinary fill of memory about to be freed may be optimised
    // away.
    sodium_memzero(m_secret.data(), m_secret.size());
}

// The key is already the output of a keyed hash, so its first bytes are spread evenly enough to
// serve as the table's hash. memcpy avoids any demand on alignment.
std::size_t LoginGate::KeyHash::operator()(const Key& key) const {
    std::size_t value = 0;
    std::memcpy(&value, key.data(), sizeof value);
    return value;
}

// Hashes the pair under the process's secret, so the table of remembered logins holds no
// passwords. Without the length, "ab" with "c" and "a" with "bc" would feed in the same bytes.
LoginGate::Key LoginGate::keyOf(std::string_view user, std::string_view password) const {
    // The user name's length first, so that no two (user, password) pairs run together alike.
    const auto length = static_cast<std::uint64_t>(user.size());
    crypto_generichash_state state;
    crypto_generichash_init(&state, m_secret.data(), m_secret.size(), sizeof(Key));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length),
                              sizeof length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(user.data()),
                              user.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size());
    Key key{};
    crypto_generichash_final(&state, key.data(), key.size());
    // The hashing state is derived from the secret and the password, so it is wiped too.
    sodium_memzero(&state, sizeof state);
    return key;
}

// Only reads the table, and the caller must hold m_mutex. A name without a record, or whose wait
// has run out, gives 0.
std::chrono::seconds LoginGate::waitFor(const std::unordered_map<std::string, Failures>& table,
                                        const std::string& name, Clock::time_point now) const {
    const auto found = table.find(name);
    if (found == table.end() || found->second.waitUntil <= now) {
        return std::chrono::seconds(0);
    }
    return RoundUp(found->second.waitUntil - now);
}

// The caller must hold m_mutex. A full table first drops records that are stale and not waiting,
// then, if still full, all that are not waiting. Entries still in a back-off are kept, so filling
// the table does not cut a wait short.
void LoginGate::recordFailure(std::unordered_map<std::string, Failures>& table,
                              const std::string& name, unsigned freeFailures,
                              Clock::time_point now) {
    if (table.size() >= MaxFailureRecords) {
        std::erase_if(table, [&](const auto& entry) {
            return entry.second.waitUntil <= now && now - entry.second.last > ForgetFailuresAfter;
        });
        if (table.size() >= MaxFailureRecords) {
            std::erase_if(table, [&](const auto& entry) { return entry.second.waitUntil <= now; });
        }
    }
    Failures& failures = table[name];
    // A long quiet spell starts the count afresh, so old typing errors do not add to today's.
    if (failures.count > 0 && now - failures.last > ForgetFailuresAfter) {
        failures = {};
    }
    ++failures.count;
    failures.last = now;
    if (failures.count > freeFailures) {
        // With 3 free failures, a first wait of 1 s and a longest of 30 s, the 4th failure waits 1
        // s, the 5th 2 s, the 8th 16 s and the 9th 30 s instead of 32. The bound of 16 keeps the
        // shift within the width of unsigned.
        const unsigned doublings = std::min(failures.count - freeFailures - 1, 16u);
        const auto wait = std::min<std::chrono::seconds>(m_settings.firstWait * (1u << doublings),
                                                         m_settings.longestWait);
        failures.waitUntil = now + wait;
    }
}

LoginVerdict LoginGate::check(std::string_view address, std::string_view user,
                              std::string_view password, const std::function<bool()>& verify) {
    const std::string account(user);
    const std::string from(address);
    const Key key = keyOf(user, password);
    {
        const std::lock_guard lock(m_mutex);
        const auto now = m_now();
        // A remembered login waits too: otherwise guesses during a back-off would still be told
        // apart by their answers.
        const auto wait = std::max(waitFor(m_accountFailures, account, now),
                                   waitFor(m_addressFailures, from, now));
        if (wait.count() > 0) {
            return {LoginVerdict::Kind::Waiting, wait};
        }
        const auto remembered = m_remembered.find(key);
        if (remembered != m_remembered.end()) {
            if (remembered->second > now) {
                return {LoginVerdict::Kind::Accepted, {}};
            }
            m_remembered.erase(remembered);
        }
    }

    bool accepted = false;
    // Acquired without holding m_mutex, so that logins needing no costly check are answered while
    // others queue here. Each way out from here on, including an exception, must release the slot
    // once.
    m_costly.acquire();
    // Uploads that arrive together with one login wait here while the first is checked.
    {
        const std::lock_guard lock(m_mutex);
        const auto remembered = m_remembered.find(key);
        if (remembered != m_remembered.end() && remembered->second > m_now()) {
            m_costly.release();
            return {LoginVerdict::Kind::Accepted, {}};
        }
    }
    try {
        // An exception means the check gave no verdict, so it passes to the caller and no failure
        // is recorded.
        accepted = verify();
    } catch (...) {
        m_costly.release();
        throw;
    }
    m_costly.release();

    const std::lock_guard lock(m_mutex);
    // The time is read again because queueing and checking may have taken long, and a back-off has
    // to start from now.
    const auto now = m_now();
    if (!accepted) {
        recordFailure(m_accountFailures, account, m_settings.freeFailuresPerAccount, now);
        recordFailure(m_addressFailures, from, m_settings.freeFailuresPerAddress, now);
        return {LoginVerdict::Kind::Rejected, {}};
    }
    // Only the account's own password clears its record; an address keeps its failures, or one
    // good account of its own would let it guess at others without waiting.
    m_accountFailures.erase(account);
    if (m_remembered.size() >= MaxRemembered) {
        // Expired logins go first. If that frees nothing, all are forgotten, which costs those
        // users one more costly check each but does not lock them out.
        std::erase_if(m_remembered, [&](const auto& entry) { return entry.second <= now; });
        if (m_remembered.size() >= MaxRemembered) {
            m_remembered.clear();
        }
    }
    m_remembered[key] = now + m_settings.remember;
    return {LoginVerdict::Kind::Accepted, {}};
}

// work must not call check or runCostly on the same gate: with a single slot, the inner call would
// wait forever for the one held here.
void LoginGate::runCostly(const std::function<void()>& work) {
    m_costly.acquire();
    try {
        work();
    } catch (...) {
        m_costly.release();
        throw;
    }
    m_costly.release();
}

AddressRateLimit::AddressRateLimit(unsigned burst, std::chrono::seconds interval)
    : m_burst(burst)
    , m_interval(interval) {}

// Tokens are topped up from the time elapsed at each call, so no timer is needed. With a burst of
// 2 and an interval of 4 s, two requests at once pass; one a second later finds 0.25 tokens and is
// told to wait 0.75 / 0.25 = 3 s. A refused request takes no token.
std::chrono::seconds AddressRateLimit::take(const std::string& address) {
    const std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    const double perSecond = 1.0 / std::chrono::duration<double>(m_interval).count();
    if (m_buckets.size() >= MaxFailureRecords) {
        // A bucket that would be full by now behaves just like a new one, so dropping it changes
        // nothing for its address.
        std::erase_if(m_buckets, [&](const auto& entry) {
            return entry.second.tokens +
                       std::chrono::duration<double>(now - entry.second.updated).count() *
                           perSecond >=
                   m_burst;
        });
    }
    // An address seen for the first time starts with a full bucket. For a known one try_emplace
    // leaves the existing bucket as it is.
    auto [found, added] = m_buckets.try_emplace(address, Bucket{double(m_burst), now});
    Bucket& bucket = found->second;
    bucket.tokens = std::min<double>(
        m_burst,
        bucket.tokens + std::chrono::duration<double>(now - bucket.updated).count() * perSecond);
    // Moved forward on refusals too, since the time up to now has already been turned into tokens
    // and must not count twice.
    bucket.updated = now;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return std::chrono::seconds(0);
    }
    return RoundUp(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((1.0 - bucket.tokens) / perSecond)));
}

} // namespace trelvo::standin

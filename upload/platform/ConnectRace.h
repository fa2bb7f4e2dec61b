#pragma once
// Happy Eyeballs over the platform's non-blocking connect: the addresses are
// tried in turn, a new attempt starting whenever the last one has stayed
// unanswered for a while or has failed, and the first attempt that connects
// wins. One thread and one wait, as every other wait of the connection.

#include "upload/platform/NameLookup.h"
#include "upload/platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace trelvo::platform {

enum class AttemptState { Pending, Connected, Failed };

// The delay after which the next address is tried while the last one is
// still unanswered; long enough for a reachable host to answer first.
inline constexpr std::chrono::milliseconds ConnectionAttemptDelay{250};

// `Ops` gives the platform's part:
//   AttemptState start(const IpAddress&, Socket&)   a non-blocking connect
//   void wait(std::span<const Socket>, std::chrono::milliseconds,
//             std::vector<AttemptState>&)           which have an answer
//   void close(Socket)
// The winner's socket is left in `winner`; every other one is closed.
template <class Ops, class Socket>
IoStatus RaceConnections(Ops& ops, const std::vector<IpAddress>& order,
                         std::chrono::steady_clock::time_point deadline, const AbortSignal& abort,
                         std::vector<IpAddress>* tried, Socket& winner) {
    using Clock = std::chrono::steady_clock;
    // How often a wait looks at the abort flag, as every other wait does.
    constexpr std::chrono::milliseconds AbortPollInterval{50};

    std::vector<Socket> pending;
    std::vector<AttemptState> states;
    const auto closeAll = [&] {
        for (const Socket socket : pending) {
            ops.close(socket);
        }
        pending.clear();
    };
    std::size_t next = 0;
    auto nextStart = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            closeAll();
            return IoStatus::TimedOut;
        }
        if (next < order.size() && (pending.empty() || now >= nextStart)) {
            const IpAddress& address = order[next++];
            if (tried != nullptr) {
                tried->push_back(address);
            }
            Socket socket{};
            switch (ops.start(address, socket)) {
            case AttemptState::Connected:
                closeAll();
                winner = socket;
                return IoStatus::Ok;
            case AttemptState::Pending:
                pending.push_back(socket);
                nextStart = now + ConnectionAttemptDelay;
                break;
            case AttemptState::Failed:
                break; // the next address at once
            }
            continue;
        }
        if (pending.empty()) {
            return IoStatus::Failed; // every address has been tried and has failed
        }
        auto until = std::min(deadline, now + AbortPollInterval);
        if (next < order.size()) {
            until = std::min(until, nextStart);
        }
        const auto slice = std::max(std::chrono::milliseconds{1},
                                    std::chrono::ceil<std::chrono::milliseconds>(until - now));
        states.assign(pending.size(), AttemptState::Pending);
        ops.wait(std::span<const Socket>(pending), slice, states);
        for (std::size_t i = pending.size(); i-- > 0;) {
            if (states[i] == AttemptState::Connected) {
                winner = pending[i];
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                closeAll();
                return IoStatus::Ok;
            }
        }
        for (std::size_t i = pending.size(); i-- > 0;) {
            if (states[i] == AttemptState::Failed) {
                ops.close(pending[i]);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                // A refusal is an answer: the next address need not wait its turn.
                nextStart = Clock::now();
            }
        }
        // As every wait of the connection, the flag is looked at once a wait
        // has lasted: a connection the network makes at once is still made.
        if (abort.load()) {
            closeAll();
            return IoStatus::Aborted;
        }
    }
}

// `host` looked up and its addresses raced, the families taking turns, all
// within `timeout`; the connected socket is left in `winner`.
template <class Ops, class Socket>
IoStatus ConnectByName(Ops& ops, const std::string& host, std::chrono::milliseconds timeout,
                       const AbortSignal& abort, std::vector<IpAddress>* tried, Socket& winner) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<IpAddress> found;
    if (const IoStatus looked = LookUpAddresses(host, deadline, abort, found);
        looked != IoStatus::Ok) {
        return looked;
    }
    return RaceConnections(ops, InterleaveFamilies(found), deadline, abort, tried, winner);
}

} // namespace trelvo::platform

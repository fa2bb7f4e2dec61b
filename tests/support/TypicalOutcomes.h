#pragma once
// Every way a file can end, each with the details it comes with in a real
// run, for tests of how the front ends word and fit it.

#include "upload/TransferOutcome.h"

#include <chrono>
#include <vector>

namespace trelvo::test {

// A server name with both kinds of address, as a failed connection tries it.
inline constexpr const char* TriedAddresses =
    "upload.trelvo.com:80 at [2a05:d014:1c4:2c00::17]:80, 203.0.113.10:80";

// Every outcome but acceptance: a status where the reply has one, the
// addresses where a connection was tried, a wait too long to be waited out.
inline std::vector<TransferOutcome> EveryFailure() {
    std::vector<TransferOutcome> failures;
    for (int kind = static_cast<int>(FileOutcome::LoginRejected);
         kind <= static_cast<int>(FileOutcome::ProxyUnreachable); ++kind) {
        TransferOutcome outcome{static_cast<FileOutcome>(kind)};
        switch (outcome.kind) {
        case FileOutcome::HttpError:
            outcome.httpStatus = 503;
            outcome.retryAfter = std::chrono::minutes(5);
            break;
        case FileOutcome::Redirect:
            outcome.httpStatus = 302;
            break;
        case FileOutcome::UnreadableCoding:
            outcome.coding = "br";
            break;
        case FileOutcome::NoConnection:
        case FileOutcome::TimedOut:
        case FileOutcome::ProxyUnreachable:
            outcome.tried = TriedAddresses;
            break;
        default:
            break;
        }
        failures.push_back(outcome);
    }
    return failures;
}

} // namespace trelvo::test

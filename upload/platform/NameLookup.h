#pragma once
// The look-up of the upload host, bounded in time and open to an abort. The
// system's resolvers block without either, so the look-up runs on a thread of
// its own that is left to finish alone when the caller stops waiting.

#include "upload/platform/Platform.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace trelvo::platform {

// The system's resolver, IPv4 only; with `numericOnly` it takes only a
// dotted address and never asks the network. One per operating system.
std::optional<Ipv4Address> SystemLookUp(const std::string& host, bool numericOnly);

// Ok with `address` set, or Failed (no such name), TimedOut or Aborted.
IoStatus LookUpIPv4(const std::string& host, std::chrono::steady_clock::time_point deadline,
                    const std::atomic<bool>& abort, Ipv4Address& address);

} // namespace trelvo::platform

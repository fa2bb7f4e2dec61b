#pragma once
// The look-up of the upload host, bounded in time and open to an abort. The
// system's resolvers block without either, so the look-up runs on a thread of
// its own that is left to finish alone when the caller stops waiting.

#include "upload/platform/Platform.h"

#include <chrono>
#include <string>
#include <vector>

namespace trelvo::platform {

// The system's resolver, both families, in its order without repeats; with
// `numericOnly` it takes only an address literal and never asks the network.
// One per operating system.
LookupAnswer SystemLookUp(const std::string& host, bool numericOnly);

// Ok with `addresses` filled, or Failed (no such name), TryLater (no answer
// for now), TimedOut or Aborted.
IoStatus LookUpAddresses(const std::string& host, std::chrono::steady_clock::time_point deadline,
                         const AbortSignal& abort, std::vector<IpAddress>& addresses);

// The order in which to try them: the resolver's, with the families taking
// turns, starting with the family of its first answer.
std::vector<IpAddress> InterleaveFamilies(const std::vector<IpAddress>& addresses);

} // namespace trelvo::platform

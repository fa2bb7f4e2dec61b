#pragma once
// Ctrl-C is the Cancel command: the first asks the run to stop by its own
// rules, the second quits at once with status 130.

#include <atomic>

namespace trelvo::cli {

inline constexpr int QuitAtOnceStatus = 130;

// The run's abort flag, set from the signal handler.
const std::atomic<bool>& CancelRequested();

// Installs the handler, unless the interrupt is ignored (a background job).
void HandleInterrupts();

} // namespace trelvo::cli

#pragma once
// Ctrl-C is the Cancel command: the first asks the run to stop by its own
// rules, the second quits at once with status 130.

#include <atomic>
#include <cstdio>
#include <string_view>

namespace trelvo::cli {

inline constexpr int QuitAtOnceStatus = 130;

// The run's abort flag, set from the signal handler.
const std::atomic<bool>& CancelRequested();

// Installs the handler, unless the interrupt is ignored (a background job).
// A call the handler interrupts is not restarted.
void HandleInterrupts();

// Writes all of `bytes` to `fd`, waiting for room as long as no Cancel came.
// Once one came, what cannot go at once is dropped: a full pipe that nobody
// reads, or a terminal held by Ctrl-S, must not keep the run from ending.
// The Cancel wakes the wait on whichever thread the signal lands.
bool WriteUnlessCancelled(int fd, std::string_view bytes);
// The same for a stream: what it holds goes first, then `bytes` unbuffered.
bool WriteUnlessCancelled(std::FILE* stream, std::string_view bytes);

} // namespace trelvo::cli

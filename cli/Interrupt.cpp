#include "cli/Interrupt.h"

#include <csignal>
#include <string_view>
#include <unistd.h>

namespace trelvo::cli {
namespace {

// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_cancel{false};
std::atomic<int> g_interrupts{0};

void WriteToStderr(std::string_view text) {
    // A handler can do nothing about a write that fails.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

extern "C" void OnInterrupt(int) {
    if (g_interrupts.fetch_add(1) == 0) {
        g_cancel.store(true);
        WriteToStderr("\nCancelling... (press Ctrl-C again to quit at once)\n");
        return;
    }
    WriteToStderr("\n");
    ::_exit(QuitAtOnceStatus);
}

} // namespace

const std::atomic<bool>& CancelRequested() {
    return g_cancel;
}

void HandleInterrupts() {
    struct sigaction old {};
    ::sigaction(SIGINT, nullptr, &old);
    if (old.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace trelvo::cli

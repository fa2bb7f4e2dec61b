#include "cli/Interrupt.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace trelvo::cli {
namespace {

// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_cancel{false};
std::atomic<int> g_interrupts{0};
// The self-pipe the handler writes a byte to, so that a wait for room on
// another thread wakes; set once, before the handler is installed.
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};

bool Writable(int fd, int timeoutMs) {
    pollfd wanted{fd, POLLOUT, 0};
    return ::poll(&wanted, 1, timeoutMs) > 0 && (wanted.revents & POLLOUT) != 0;
}

void WriteToStderr(std::string_view text) {
    // Only when it goes at once: a handler that waited on a full pipe would
    // hang the run it is meant to end. The text is below PIPE_BUF, so room
    // for one write is room for all of it.
    if (!Writable(STDERR_FILENO, 0)) {
        return;
    }
    // A handler can do nothing about a write that fails.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

extern "C" void OnInterrupt(int) {
    const int savedErrno = errno;
    if (g_interrupts.fetch_add(1) == 0) {
        g_cancel.store(true);
        if (const int wake = g_wakeWrite.load(); wake >= 0) {
            [[maybe_unused]] const ssize_t woken = ::write(wake, "x", 1);
        }
        WriteToStderr("\nCancelling... (press Ctrl-C again to quit at once)\n");
        errno = savedErrno;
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
    int wake[2] = {-1, -1};
    if (g_wakeRead.load() < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wakeWrite.store(wake[1]);
        g_wakeRead.store(wake[0]);
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a write blocked on this thread returns, and the loop
    // that made it looks at the Cancel.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
}

bool WriteUnlessCancelled(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const bool cancelled = g_cancel.load();
        std::array<pollfd, 2> wanted{{{fd, POLLOUT, 0}, {g_wakeRead.load(), POLLIN, 0}}};
        const nfds_t count = wanted[1].fd >= 0 ? 2 : 1;
        const int ready = ::poll(wanted.data(), count, cancelled ? 0 : -1);
        // A stream that is no open file takes nothing, now or later.
        if ((ready < 0 && errno != EINTR) || (ready > 0 && (wanted[0].revents & POLLNVAL) != 0)) {
            return false;
        }
        if (ready <= 0 || (wanted[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            if (cancelled) {
                return false;
            }
            continue;
        }
        // Room was seen for a write this big: on a pipe it cannot block. A
        // terminal held with Ctrl-S may still keep it until Ctrl-Q, as it
        // keeps every program that writes to it.
        const ssize_t written =
            ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool WriteUnlessCancelled(std::FILE* stream, std::string_view bytes) {
    if (std::fflush(stream) != 0) {
        return false;
    }
    const int fd = ::fileno(stream);
    if (fd < 0) {
        return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
               std::fflush(stream) == 0;
    }
    return WriteUnlessCancelled(fd, bytes);
}

} // namespace trelvo::cli

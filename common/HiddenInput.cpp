#include "common/HiddenInput.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace trelvo {
namespace {

// What a signal handler needs to give the terminal back; written only while
// no handler is installed.
termios g_savedSettings{};
volatile sig_atomic_t g_terminal = -1;

// Every signal whose default action ends the process and that may be caught;
// the real-time ones are added when the guard is made.
constexpr std::array EndingSignals{
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU, SIGXFSZ, SIGSYS,  SIGPROF, SIGIO,   SIGPWR,  SIGVTALRM,
};

extern "C" void RestoreTerminalAndEnd(int signal) {
    if (const int terminal = g_terminal; terminal >= 0) {
        ::tcsetattr(terminal, TCSANOW, &g_savedSettings);
        [[maybe_unused]] const ssize_t written = ::write(terminal, "\n", 1);
    }
    // Raised again with its default action, the signal ends the program as
    // soon as this handler returns and unblocks it.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    static_cast<void>(::raise(signal));
}

} // namespace

HiddenInput::HiddenInput(int terminal)
    : m_terminal(terminal) {
    if (::tcgetattr(terminal, &g_savedSettings) != 0) {
        return;
    }
    g_terminal = terminal;
    for (const int signal : EndingSignals) {
        guard(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        guard(signal);
    }
    termios quiet = g_savedSettings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so nothing typed after it is
    // ever echoed; what was typed before it is discarded.
    m_active = ::tcsetattr(terminal, TCSAFLUSH, &quiet) == 0;
}

HiddenInput::~HiddenInput() {
    if (m_active) {
        ::tcsetattr(m_terminal, TCSAFLUSH, &g_savedSettings);
    }
    for (const auto& [signal, old] : m_replaced) {
        ::sigaction(signal, &old, nullptr);
    }
    g_terminal = -1;
}

void HiddenInput::guard(int signal) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndEnd;
    sigfillset(&restore.sa_mask);
    if (::sigaction(signal, &restore, nullptr) == 0) {
        m_replaced.emplace_back(signal, old);
    }
}

std::optional<std::string> ReadLine(int fd) {
    std::string line;
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (!any) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace trelvo

#include "standin/PasswordPrompt.h"

#include <array>
#include <csignal>
#include <iostream>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace trelvo::standin {
namespace {

// What a signal handler needs to give the terminal back; written only while
// no handler is installed.
termios g_savedSettings{};
volatile sig_atomic_t g_echoOff = 0;

// Every signal whose default action ends the process and that may be caught;
// the real-time ones are added when the guard is made.
constexpr std::array EndingSignals{
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU, SIGXFSZ, SIGSYS,  SIGPROF, SIGIO,   SIGPWR,  SIGVTALRM,
};

extern "C" void RestoreTerminalAndEnd(int signal) {
    if (g_echoOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedSettings);
        static_cast<void>(::write(STDERR_FILENO, "\n", 1));
    }
    // Raised again with its default action, the signal ends the program as soon as this
    // handler returns and unblocks it.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    static_cast<void>(::raise(signal));
}

// Echo off on the terminal for as long as the object lives; any signal that
// would end the program meanwhile turns it back on first. A signal the
// program ignores or handles itself is left as it is.
class HiddenInput {
public:
    HiddenInput() {
        if (::tcgetattr(STDIN_FILENO, &g_savedSettings) != 0) {
            return;
        }
        g_echoOff = 1;
        for (const int signal : EndingSignals) {
            guard(signal);
        }
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
            guard(signal);
        }
        termios quiet = g_savedSettings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Echo goes off before the prompt shows; what was typed before it is discarded.
        m_active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~HiddenInput() {
        if (m_active) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedSettings);
            static_cast<void>(::write(STDERR_FILENO, "\n", 1));
        }
        for (const auto& [signal, old] : m_replaced) {
            ::sigaction(signal, &old, nullptr);
        }
        g_echoOff = 0;
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    void guard(int signal) {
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

    std::vector<std::pair<int, struct sigaction>> m_replaced;
    bool m_active = false;
};

} // namespace

std::string ReadPassword(std::string_view prompt) {
    std::string password;
    if (::isatty(STDIN_FILENO) == 0) {
        std::getline(std::cin, password);
    } else {
        const HiddenInput hidden;
        std::cerr << prompt << std::flush;
        std::getline(std::cin, password);
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

} // namespace trelvo::standin

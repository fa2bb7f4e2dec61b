#include "standin/PasswordPrompt.h"

#include <array>
#include <csignal>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace trelvo::standin {
namespace {

// What a signal handler needs to give the terminal back; written only while
// no handler is installed.
termios g_savedSettings{};
volatile sig_atomic_t g_echoOff = 0;

// Every signal whose default action ends the process and that may be caught.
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
        for (std::size_t i = 0; i < EndingSignals.size(); ++i) {
            struct sigaction restore {};
            restore.sa_handler = RestoreTerminalAndEnd;
            sigfillset(&restore.sa_mask);
            ::sigaction(EndingSignals[i], nullptr, &m_old[i]);
            if (m_old[i].sa_handler == SIG_DFL) {
                m_installed[i] = ::sigaction(EndingSignals[i], &restore, nullptr) == 0;
            }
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
        for (std::size_t i = 0; i < EndingSignals.size(); ++i) {
            if (m_installed[i]) {
                ::sigaction(EndingSignals[i], &m_old[i], nullptr);
            }
        }
        g_echoOff = 0;
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    std::array<struct sigaction, EndingSignals.size()> m_old{};
    std::array<bool, EndingSignals.size()> m_installed{};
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

#include "cli/Terminal.h"

#include "upload/platform/UniqueFd.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace trelvo::cli {
namespace {

// What the interrupt handler needs to put the terminal back; written only
// while the handler is not installed.
int g_promptTerminal = -1;
termios g_savedSettings{};

extern "C" void RestoreTerminalAndDie(int signal) {
    if (g_promptTerminal >= 0) {
        ::tcsetattr(g_promptTerminal, TCSAFLUSH, &g_savedSettings);
        static_cast<void>(::write(g_promptTerminal, "\n", 1));
    }
    static_cast<void>(std::signal(signal, SIG_DFL));
    static_cast<void>(std::raise(signal));
}

// While echo is off, a signal that would end the program restores the
// terminal first. A signal the caller ignores stays ignored.
class SignalGuard {
public:
    explicit SignalGuard(int signal)
        : m_signal(signal) {
        ::sigaction(signal, nullptr, &m_old);
        if (m_old.sa_handler == SIG_DFL) {
            struct sigaction restore {};
            restore.sa_handler = RestoreTerminalAndDie;
            sigemptyset(&restore.sa_mask);
            ::sigaction(signal, &restore, nullptr);
            m_installed = true;
        }
    }
    ~SignalGuard() {
        if (m_installed) {
            ::sigaction(m_signal, &m_old, nullptr);
        }
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    int m_signal;
    struct sigaction m_old {};
    bool m_installed = false;
};

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads up to a line end; nullopt on end of input before any byte.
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

// Reads blocks until a line end, the end of input, or more than `limit`
// bytes of a line: an endless input without a line end is cut off there.
std::optional<std::string> ReadBoundedLine(int fd, std::size_t limit) {
    std::string line;
    bool any = false;
    std::array<char, 4096> block{};
    // A "\r\n" line end may follow a line of `limit` bytes.
    while (line.size() <= limit + 1) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        any = true;
        const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
        if (const auto end = bytes.find('\n'); end != std::string_view::npos) {
            line.append(bytes.substr(0, end));
            if (line.ends_with('\r')) {
                line.pop_back();
            }
            return line;
        }
        line.append(bytes);
    }
    if (!any) {
        return std::nullopt;
    }
    if (line.size() <= limit + 1 && line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

} // namespace

std::optional<std::string> AskTerminal(std::string_view prompt, bool echo) {
    const UniqueFd terminal(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!terminal) {
        return std::nullopt;
    }
    if (echo) {
        return WriteAll(terminal.get(), prompt) ? ReadLine(terminal.get()) : std::nullopt;
    }

    termios settings{};
    if (::tcgetattr(terminal.get(), &settings) != 0) {
        return std::nullopt;
    }
    g_savedSettings = settings;
    g_promptTerminal = terminal.get();
    const SignalGuard interrupt(SIGINT);
    const SignalGuard terminate(SIGTERM);
    const SignalGuard quit(SIGQUIT);

    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    settings.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so nothing typed after it is
    // ever echoed; what was typed before it is discarded.
    std::optional<std::string> line;
    if (::tcsetattr(terminal.get(), TCSAFLUSH, &settings) == 0 &&
        WriteAll(terminal.get(), prompt)) {
        line = ReadLine(terminal.get());
        ::tcsetattr(terminal.get(), TCSAFLUSH, &g_savedSettings);
    }
    g_promptTerminal = -1;
    return line;
}

std::optional<std::string> ReadLineFromStdin(std::size_t limit) {
    return ReadBoundedLine(STDIN_FILENO, limit);
}

} // namespace trelvo::cli

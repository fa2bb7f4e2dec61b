/*
 * Starts a program with posix_spawn and gathers what it writes. The constructor sets up the
 * descriptors and keeps the parent's ends. Output is read only in pump, which waitForOutput and
 * finish call in short slices and which appends to one shared result, so finish also returns text
 * gathered earlier. finish reaps the child and clears m_pid; if it is not called, the destructor
 * kills and reaps the child instead.
 */
#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace trelvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// An inherited entry is dropped when `extra` has the same name, so the child does not see two
// values for one variable.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (!extra.contains(name)) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name);
        entries.back().append("=").append(value);
    }
    return entries;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn. The closing
// null is how the called program finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, bool terminal)
    : m_terminal(terminal) {
    // By convention the first argument is the program itself.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = Environment(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: no controlling terminal unless the pty below.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A child inherits the signal mask, so it is emptied here; a blocked SIGINT would make
    // interrupt() useless.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec. The constructor makes this process ignore SIGPIPE,
    // so without the reset later children would start that way too.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    // Stays empty in terminal mode, where the child opens the terminal by its path.
    UniqueFd childEnds[3];
    if (terminal) {
        UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        const std::string slave = ::ptsname(master.get());
        // Opened in the new session without O_NOCTTY, it becomes the child's terminal.
        posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
        // File actions run in the order they were added, so descriptor 0 is already the terminal
        // when it is copied.
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        // A second descriptor for the same master lets m_out be closed at the end of output while
        // m_input stays usable. m_err stays unset.
        m_out.reset(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
        m_input = std::move(master);
    } else {
        UniqueFd parentEnds[3];
        for (int stream = 0; stream < 3; ++stream) {
            int ends[2];
            // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold
            // its own input open and never see its end. The copies made by dup2 do not carry the
            // flag.
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                throw std::runtime_error("no pipes");
            }
            // The child reads its standard input and writes the other two.
            const bool childReads = stream == 0;
            // pipe2 puts the read end first: for stream 0 the child takes ends[0] and the parent
            // ends[1], for the other two the reverse.
            childEnds[stream].reset(ends[childReads ? 0 : 1]);
            parentEnds[stream].reset(ends[childReads ? 1 : 0]);
            posix_spawn_file_actions_adddup2(&actions, childEnds[stream].get(), stream);
        }
        m_input = std::move(parentEnds[0]);
        m_out = std::move(parentEnds[1]);
        m_err = std::move(parentEnds[2]);
    }

    auto argvPointers = Pointers(argv);
    auto envPointers = Pointers(envp);
    const int spawned = ::posix_spawn(&m_pid, argvPointers[0], &actions, &attributes,
                                      argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copies, or the output pipes would not report their end when the
    // child exits.
    for (UniqueFd& end : childEnds) {
        end.reset();
    }
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // Writes to a child that has gone must fail, not end the test.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}

ChildProcess::~ChildProcess() {
    // The check matters: kill with -1 would signal every process this one may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

// Repeats after partial writes and gives up quietly when a write fails, as it does once the child
// has gone.
void ChildProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_input.get(), bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

void ChildProcess::closeInput() {
    // A terminal has no separate input end to close, and terminalEchoes still needs the
    // descriptor.
    if (!m_terminal) {
        m_input.reset();
    }
}

void ChildProcess::interrupt() {
    ::kill(m_pid, SIGINT);
}

bool ChildProcess::terminalEchoes() const {
    termios settings{};
    return m_terminal && ::tcgetattr(m_input.get(), &settings) == 0 &&
           (settings.c_lflag & ECHO) != 0;
}

// Reads at most one buffer from each ready stream. It returns false only when both streams have
// already ended; a timeout still returns true.
bool ChildProcess::pump(std::chrono::milliseconds wait) {
    pollfd entries[2];
    nfds_t count = 0;
    for (const int fd : {m_out.get(), m_err.get()}) {
        if (fd >= 0) {
            entries[count++] = {fd, POLLIN, 0};
        }
    }
    if (count == 0) {
        return false;
    }
    if (::poll(entries, count, static_cast<int>(wait.count())) <= 0) {
        return true;
    }
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up also sets revents, so a closed pipe gets read and its end noticed.
        if (entries[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
        const bool isOut = entries[i].fd == m_out.get();
        if (got > 0) {
            (isOut ? m_result.out : m_result.err).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // A pseudo-terminal reports the child's end as EIO.
            (isOut ? m_out : m_err).reset();
        }
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Searches the gathered text before reading more, so output that arrived earlier counts, as
    // does text split over two reads.
    while (m_result.out.find(text) == std::string::npos &&
           m_result.err.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !pump(std::chrono::milliseconds(20))) {
            return false;
        }
    }
    return true;
}

ChildResult ChildProcess::finish(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A child that reads its input to the end can finish only after this.
    closeInput();
    int status = 0;
    for (;;) {
        // Reading while waiting keeps a child from blocking on a full pipe and so never exiting.
        pump(std::chrono::milliseconds(20));
        const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid) {
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
    }
    m_pid = -1;
    // What the child wrote just before it ended.
    while ((m_out || m_err) && Clock::now() < deadline + std::chrono::seconds(2)) {
        // Bounded by two more seconds, because a process the child started may still hold the
        // pipes open.
        pump(std::chrono::milliseconds(20));
    }
    // A child killed at the timeout reports SIGKILL as its signal and keeps the exit code -1.
    if (WIFEXITED(status)) {
        m_result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_result.signal = WTERMSIG(status);
    }
    return m_result;
}

ChildResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       const std::string& input) {
    // All input is written before any output is read, so this suits programs whose output up to
    // then fits in the pipe.
    ChildProcess child(program, arguments, environment);
    child.write(input);
    return child.finish();
}

} // namespace trelvo::test

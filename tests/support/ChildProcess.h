#pragma once
// Runs a program of ours (trelvo-upload, trelvo-standin) as a real child
// process: its own session (so it has no
// controlling terminal unless given one), pipes or a pseudo-terminal for its
// standard streams, and its exit status.

#include "upload/platform/UniqueFd.h"

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trelvo::test {

struct ChildResult {
    int exitCode = -1; // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err; // in terminal mode everything arrives in `out`
};

class ChildProcess {
public:
    // Runs `program` with `arguments`; `environment` is added to this
    // process's own. With `terminal` the child gets a new pseudo-terminal as
    // controlling terminal and all three streams.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment, bool terminal = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    void write(const std::string& bytes); // to its standard input (or the terminal)
    void closeInput();
    // Reads output until `text` has appeared in `out` (or `err`), or the time is up.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    void interrupt();
    // Whether the child's pseudo-terminal echoes what is typed (terminal mode).
    bool terminalEchoes() const;
    // Reads everything and waits for the end; kills the child after `timeout`.
    ChildResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    bool pump(std::chrono::milliseconds wait);

    pid_t m_pid = -1;
    UniqueFd m_input;
    UniqueFd m_out;
    UniqueFd m_err;
    bool m_terminal = false;
    ChildResult m_result;
};

// Runs `program` to the end with `input` on standard input.
ChildResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       const std::string& input = {});

} // namespace trelvo::test

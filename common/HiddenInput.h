#pragma once
// Echo off on a terminal while a password is typed, and the terminal given
// back as it was however the program ends: at the end of the line, or by any
// signal that would end it at the prompt.

#include <optional>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>

namespace trelvo {

// Echo off on `terminal` for as long as the object lives; the line end the
// user types is still shown. A signal whose default action would end the
// program meanwhile turns the echo back on first and then ends it as it
// would have; a signal the program ignores or handles itself is left as it
// is. One at a time: the signal handlers share one saved state.
class HiddenInput {
public:
    explicit HiddenInput(int terminal);
    ~HiddenInput();
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

    // False when `terminal` is no terminal or its echo could not be turned off.
    bool active() const { return m_active; }

private:
    void guard(int signal);

    int m_terminal;
    std::vector<std::pair<int, struct sigaction>> m_replaced;
    bool m_active = false;
};

// One line from `fd`, without its line end (LF or CR LF), read with read() itself a byte
// at a time, so that nothing after the line is taken. A read a signal
// interrupts goes on: a signal that ends the program has ended it by then,
// and any other one is no end of the line. nullopt on end of input before
// any byte.
std::optional<std::string> ReadLine(int fd);

} // namespace trelvo

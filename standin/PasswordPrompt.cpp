#include "standin/PasswordPrompt.h"

#include "common/HiddenInput.h"

#include <cerrno>
#include <iostream>
#include <unistd.h>

namespace trelvo::standin {
namespace {

// One line from the terminal with read() itself, a byte at a time, so that
// nothing after the line is taken. A read that a signal interrupts goes on:
// a signal that ends the program has ended it by then, and any other one is
// no end of the line.
std::string ReadTerminalLine() {
    std::string line;
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || byte == '\n') {
            return line;
        }
        line += byte;
    }
}

} // namespace

std::string ReadPassword(std::string_view prompt) {
    std::string password;
    if (::isatty(STDIN_FILENO) == 0) {
        std::getline(std::cin, password);
    } else {
        const HiddenInput hidden(STDIN_FILENO);
        std::cerr << prompt << std::flush;
        password = ReadTerminalLine();
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

} // namespace trelvo::standin

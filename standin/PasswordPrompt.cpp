/*
 * Reads one line with std::getline from a pipe or file, or with ReadLine while echo is hidden on a
 * terminal.
 */
#include "standin/PasswordPrompt.h"

#include "common/HiddenInput.h"

#include <iostream>
#include <unistd.h>

namespace trelvo::standin {

std::string ReadPassword(std::string_view prompt) {
    std::string password;
    if (::isatty(STDIN_FILENO) == 0) {
        std::getline(std::cin, password);
    } else {
        const HiddenInput hidden(STDIN_FILENO);
        std::cerr << prompt << std::flush;
        password = ReadLine(STDIN_FILENO).value_or("");
    }
    // Piped text with CRLF line ends leaves '\r' after std::getline.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

} // namespace trelvo::standin

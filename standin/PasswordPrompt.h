#pragma once
// The password of --add-account, read from standard input: without echo on a
// terminal, and with the terminal given back as it was however the program
// ends, at the end of the line or by a signal.

#include <string>
#include <string_view>

namespace trelvo::standin {

// Shows `prompt` on standard error when standard input is a terminal, then
// reads one line, without its line end.
std::string ReadPassword(std::string_view prompt);

} // namespace trelvo::standin

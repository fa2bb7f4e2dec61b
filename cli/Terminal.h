#pragma once
// Talking to the user's terminal directly, so that prompts work even when
// standard input and output are redirected.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo::cli {

// Asks on the controlling terminal; nullopt when there is none or it closed.
// With `echo` false the typed text is not shown, and the terminal's settings
// come back even when a signal ends the program at the prompt.
std::optional<std::string> AskTerminal(std::string_view prompt, bool echo);

// The first line of standard input without its line end; nullopt when the
// input is empty or cannot be read. Read in blocks, so bytes after the line
// end may be taken from the input too; no more than `limit` bytes and a line
// end are waited for, and a longer line comes back longer than `limit`.
std::optional<std::string> ReadLineFromStdin(std::size_t limit);

} // namespace trelvo::cli

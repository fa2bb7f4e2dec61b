#pragma once
// Names that come from a client become names inside one folder of the store:
// nothing a client sends may reach a file outside it or hide among the
// service's own files.

#include <string>
#include <string_view>

namespace trelvo::standin {

// Longest stored name in bytes, leaving room for "-NNNN" within NAME_MAX.
inline constexpr std::size_t MaxStoredNameBytes = 200;

// The filename parameter with the escapes that browsers and our uploader put
// into it undone: %22 for '"', %0D and %0A for line ends. Other percent signs
// stay as they are, as browsers send a literal '%' unescaped.
std::string DecodeFileNameParameter(std::string_view raw);

// The last path component of `name` with control characters (C0, DEL, C1),
// bidirectional controls, bytes that are not UTF-8 and leading dots each
// replaced by '_', shortened to MaxStoredNameBytes with its
// extension kept. Empty when nothing of a name is left.
std::string SafeFileName(std::string_view name);

// "name-1.png" for attempt 1 of "name.png"; attempt 0 is the name itself.
std::string NumberedFileName(std::string_view safeName, unsigned attempt);

// 1 to 64 of A-Z a-z 0-9 . _ -, not starting with '.' or '-': usable as a
// folder name and in a URL as it stands.
bool IsValidUserName(std::string_view name);

} // namespace trelvo::standin

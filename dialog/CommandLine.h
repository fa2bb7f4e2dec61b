#pragma once
// The picture paths named on the command line.

#include <filesystem>
#include <vector>

namespace trelvo {

// Every argument after the program's own path, in order, each whole and in
// its own case: POSIX file names are bytes and tell case apart, so only the
// name shown and sent is lower-cased.
std::vector<std::filesystem::path> CommandLineFilePaths(int argc, char** argv);

} // namespace trelvo

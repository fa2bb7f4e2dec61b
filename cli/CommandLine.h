#pragma once
// The options of trelvo-upload. A password is never taken from an argument:
// arguments are visible to every user of the machine.

#include "upload/RetryPolicy.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::cli {

// How much trelvo-upload says while it runs.
enum class Verbosity {
    Quiet,  // only what went wrong, on standard error
    Normal, // a line (or a bar) per file and the end of the run
    Verbose // also each file's outcome and reason as it finishes
};

struct CommandLine {
    std::optional<std::string> userName{};
    std::optional<std::string> server{}; // host:port, as TRELVO_UPLOAD_SERVER holds it
    std::optional<std::string> proxy{};  // an HTTP proxy URL; "" for none, whatever the environment
    std::optional<std::string> noProxy{}; // servers reached directly, as no_proxy lists them
    Verbosity verbosity = Verbosity::Normal;
    // Tries after the first, for a file the server cannot have stored.
    int retries = DefaultRetries;
    // A failed file does not end the run (but a rejected login does).
    bool keepGoing = false;
    // How many files are sent at once, each on its own connection.
    int parallel = 1;
    // Where finished files are recorded, so that a later run skips the accepted ones.
    std::optional<std::filesystem::path> journal{};
    bool passwordFromStdin = false;
    bool showHelp = false;
    bool showVersion = false;
    std::vector<std::filesystem::path> files{};
};

struct ParsedCommandLine {
    CommandLine options;
    std::string error; // empty when the arguments made sense
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& arguments);

std::string UsageText(std::string_view program);

} // namespace trelvo::cli

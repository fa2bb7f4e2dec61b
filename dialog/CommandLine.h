#pragma once
// What the command line asks of the program: the dialog with the picture
// paths it names, its help, its version, or nothing, with the reason.

#include <filesystem>
#include <string>
#include <vector>

namespace trelvo {

struct StartRequest {
    enum class Kind {
        OpenDialog,
        ShowHelp,
        ShowVersion,
        Refused, // an option the program does not know
    };
    Kind kind = Kind::OpenDialog;
    // Each file argument, in order, each whole and in its own case: POSIX
    // file names are bytes and tell case apart, so only the name shown and
    // sent is lower-cased.
    std::vector<std::filesystem::path> files;
    std::string error; // Refused: one line, without the program's name
};

// -h/--help and -V/--version; "--" ends the options, and every other argument
// is a file. Another argument that begins with '-' is refused rather than
// taken for a file, since it is much more likely a mistyped option; a lone
// "-" and anything after "--" are files.
StartRequest ParseStartCommandLine(int argc, char** argv);

} // namespace trelvo

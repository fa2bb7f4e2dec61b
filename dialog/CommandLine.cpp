/*
 * Sorts the arguments in one pass from left to right. A refusal ends the pass at once and drops
 * the files gathered so far, while help or version lets it run on, so a later unknown option still
 * wins over them.
 */
#include "dialog/CommandLine.h"

#include <span>
#include <string_view>

namespace trelvo {

StartRequest ParseStartCommandLine(int argc, char** argv) {
    StartRequest request;
    // An argc of 0 must stop here, since subspan(1) needs at least one element.
    if (argc <= 1 || argv == nullptr) {
        return request;
    }
    bool onlyFiles = false;
    for (const char* raw : std::span(argv, static_cast<std::size_t>(argc)).subspan(1)) {
        // A null entry counts as an empty argument and so becomes an empty path.
        const std::string_view argument = raw != nullptr ? raw : "";
        if (onlyFiles || argument == "-" || !argument.starts_with('-')) {
            request.files.emplace_back(argument);
        } else if (argument == "--") {
            onlyFiles = true;
        } else if (argument == "-h" || argument == "--help") {
            request.kind = StartRequest::Kind::ShowHelp;
        } else if (argument == "-V" || argument == "--version") {
            // Help, once asked for, is what the user gets.
            if (request.kind != StartRequest::Kind::ShowHelp) {
                request.kind = StartRequest::Kind::ShowVersion;
            }
        } else {
            return {StartRequest::Kind::Refused,
                    {},
                    "unknown option " + std::string(argument) +
                        " (a file of that name goes after --)"};
        }
    }
    return request;
}

} // namespace trelvo

#include "CommandLine.h"

namespace trelvo::cli {

ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& arguments) {
    ParsedCommandLine parsed;
    auto& options = parsed.options;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (onlyFiles || argument == "-" || !argument.starts_with('-')) {
            options.files.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            onlyFiles = true;
        } else if (argument == "-h" || argument == "--help") {
            options.showHelp = true;
        } else if (argument == "-V" || argument == "--version") {
            options.showVersion = true;
        } else if (argument == "--password-stdin") {
            options.passwordFromStdin = true;
        } else if (argument == "-u" || argument == "--user") {
            if (i + 1 >= arguments.size()) {
                parsed.error = "option " + std::string(argument) + " needs a user name";
                return parsed;
            }
            options.userName = std::string(arguments[++i]);
        } else if (argument.starts_with("--user=")) {
            options.userName = std::string(argument.substr(7));
        } else if (argument == "-p" || argument.starts_with("--password")) {
            parsed.error = "a password is never taken from the command line, where other users can "
                           "see it; use --password-stdin, a saved login or the prompt";
            return parsed;
        } else {
            parsed.error = "unknown option " + std::string(argument);
            return parsed;
        }
    }
    if (!options.showHelp && !options.showVersion && options.files.empty()) {
        parsed.error = "no file to upload";
    }
    return parsed;
}

std::string UsageText(std::string_view program) {
    std::string text = "Usage: ";
    text.append(program).append(" [--user NAME] [--password-stdin] FILE...\n");
    text.append(R"(Upload picture files to your Trelvo account, one after another.

Options:
  -u, --user NAME     the account's user name (default: the saved login's)
      --password-stdin
                      read the password from the first line of standard input
  -h, --help          show this help and exit
  -V, --version       show the version and exit

Without --password-stdin the password of the saved login is used when it
belongs to the user; otherwise it is asked for on the terminal, without echo.

Ctrl-C cancels the run; a second Ctrl-C quits at once.

Exit status:
  0    every file was accepted
  1    a file failed: unreadable, server unreachable, connection lost or
       timed out, an HTTP error, or cancelled while it was being sent
  2    wrong usage, or no user name or password could be had
  3    the server rejected the login
  4    the server could not process a file
  5    cancelled: the run stopped after an accepted file
  130  quit by a second Ctrl-C

Environment:
  TRELVO_UPLOAD_SERVER=host:port   send to this server instead of the service
)");
    return text;
}

} // namespace trelvo::cli

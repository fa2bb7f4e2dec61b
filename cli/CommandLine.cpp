/*
 * Turns the command line into a set of options or one error message, and supplies the help text
 * that describes them. The parser walks the arguments once from left to right and stops at the
 * first one it must refuse; checks that depend on the whole line follow the loop. It prints
 * nothing, opens no file and does not check the form of a server or proxy value, so acting on the
 * result is left to the caller. The help text is written by hand, so a change to an option has to
 * be made in both functions.
 */
#include "cli/CommandLine.h"

namespace trelvo::cli {

// The arguments must come without the program's own path, which would otherwise be taken as the
// first file. When error is set, options holds just what was read up to that point, so look at
// error first. An option given twice keeps its last value.
ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& arguments) {
    ParsedCommandLine parsed;
    auto& options = parsed.options;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // A lone "-" and an empty argument count as files too. Files and options may be mixed:
        // "a.jpg -q b.jpg" gives two files and quiet output.
        if (onlyFiles || argument == "-" || !argument.starts_with('-')) {
            options.files.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            // From here on a leading dash has no meaning, so "-- -q" names a file called "-q", and
            // a second "--" is a file as well.
            onlyFiles = true;
        } else if (argument == "-h" || argument == "--help") {
            options.showHelp = true;
        } else if (argument == "-V" || argument == "--version") {
            options.showVersion = true;
        } else if (argument == "--password-stdin") {
            // This exact match has to come before the "--password" prefix test further down, which
            // would refuse it.
            options.passwordFromStdin = true;
        } else if (argument == "-u" || argument == "--user") {
            if (i + 1 >= arguments.size()) {
                parsed.error = "option " + std::string(argument) + " needs a user name";
                return parsed;
            }
            // The increment steps over the value so that the loop does not read it again as a
            // file. The value is taken as it stands, even with a leading dash: "--user -q" sets
            // the name to "-q".
            options.userName = std::string(arguments[++i]);
        } else if (argument.starts_with("--user=")) {
            // The 7 is the length of "--user="; the other joined forms below cut off their own
            // prefix in the same way, 9 for "--server=".
            options.userName = std::string(argument.substr(7));
        } else if (argument == "--server") {
            if (i + 1 >= arguments.size()) {
                parsed.error = "option --server needs HOST:PORT";
                return parsed;
            }
            options.server = std::string(arguments[++i]);
        } else if (argument.starts_with("--server=")) {
            options.server = std::string(argument.substr(9));
        } else if (argument == "--proxy" || argument == "--noproxy") {
            // An empty value is let through for both options, unlike for --server: the help text
            // gives "" as the way to ask for no proxy.
            if (i + 1 >= arguments.size()) {
                parsed.error = "option " + std::string(argument) +
                               (argument == "--proxy" ? " needs a URL" : " needs a list");
                return parsed;
            }
            (argument == "--proxy" ? options.proxy : options.noProxy) = std::string(arguments[++i]);
        } else if (argument.starts_with("--proxy=")) {
            options.proxy = std::string(argument.substr(8));
        } else if (argument.starts_with("--noproxy=")) {
            options.noProxy = std::string(argument.substr(10));
        } else if (argument == "-q" || argument == "--quiet" || argument == "-v" ||
                   argument == "--verbose") {
            const Verbosity wanted =
                argument == "-q" || argument == "--quiet" ? Verbosity::Quiet : Verbosity::Verbose;
            // Repeating the same choice is fine, so "-q -q" passes, while "-q --verbose" is
            // refused in either order.
            if (options.verbosity != Verbosity::Normal && options.verbosity != wanted) {
                parsed.error = "--quiet and --verbose cannot be used together";
                return parsed;
            }
            options.verbosity = wanted;
        } else if (argument == "-p" || argument.starts_with("--password")) {
            // The prefix test also catches "--password=..." and the like. The message leaves the
            // argument out, so a password typed there is not printed again, as the unknown option
            // branch would do.
            parsed.error = "a password is never taken from the command line, where other users can "
                           "see it; use --password-stdin, a saved login or the prompt";
            return parsed;
        } else {
            parsed.error = "unknown option " + std::string(argument);
            return parsed;
        }
    }
    // Tested after the loop, so it covers both "--server ''" and "--server=" and looks at the last
    // value given. It also comes before the help and version exemption below, so an empty server
    // is an error even next to --help.
    if (options.server && options.server->empty()) {
        // Unlike an empty variable, which means the service, an empty option
        // is most likely an unset shell variable: sending a login to the real
        // service in its place is the one thing to avoid.
        parsed.error = "option --server needs HOST:PORT, not an empty value";
        return parsed;
    }
    // Help and version need no file. This is the last check, so a more specific error found
    // earlier is the one reported.
    if (!options.showHelp && !options.showVersion && options.files.empty()) {
        parsed.error = "no file to upload";
    }
    return parsed;
}

// The program name goes into the first line alone; the rest is fixed text.
std::string UsageText(std::string_view program) {
    std::string text = "Usage: ";
    text.append(program).append(" [--user NAME] [--password-stdin] [--server HOST:PORT]\n"
                                "       [--proxy URL] [--noproxy LIST] [-q|-v] FILE...\n");
    // A raw string, so quotes and line breaks appear in the output just as typed here, and a
    // closing parenthesis directly followed by a quote would end it early.
    text.append(R"(Upload picture files to your Trelvo account, one after another.

Options:
  -u, --user NAME     the account's user name (default: the saved login's)
      --password-stdin
                      read the password from the first line of standard input
                      (at most 4096 bytes)
      --server HOST:PORT
                      send to this server instead of the Trelvo service; the
                      same as TRELVO_UPLOAD_SERVER, which it overrides;
                      an IPv6 address goes in brackets: [::1]:8080
      --proxy [http://][USER:PASSWORD@]HOST[:PORT]
                      send through this HTTP proxy (port 1080 unless given)
                      instead of the one the environment names; "" for none
      --noproxy LIST  reach these servers directly, in place of no_proxy
  -q, --quiet         print only what went wrong, on standard error
  -v, --verbose       also print each file's outcome and reason as it finishes
  -h, --help          show this help and exit
  -V, --version       show the version and exit

Without --password-stdin the password of the saved login is used when it
belongs to the user; otherwise it is asked for on the terminal, without echo.
A password is never taken from the command line. A saved login in a file that
another user owns, or that others may change, is ignored with a warning.

Every file is looked at before any is sent: one that is missing, a folder or
not a regular file, or that cannot be read, is named with the reason and
nothing is sent (status 2).

Ctrl-C cancels the run: a file being sent is not uploaded (status 1); while
a file's answer is awaited, the wait ends at once and the file, sent whole,
may have been stored (status 6); between files the run stops with "Upload
aborted." (status 5). A second Ctrl-C quits at once.

Exit status:
  0    every file was accepted
  1    a file failed: server or proxy unreachable, connection lost or timed
       out, an HTTP error or redirect, the file changed or could not be read
       while it was sent, or cancelled while it was being sent
  2    nothing was sent: wrong usage, a server value that is not HOST:PORT,
       a proxy that is not http://HOST[:PORT], a file that cannot be sent,
       no user name or password could be had, or a password over 4096 bytes
  3    the server rejected the login
  4    the server could not process a file
  5    cancelled: the run stopped after an accepted file
  6    cancelled while a file's answer was awaited: the file was sent whole
       and may have been stored
  130  quit by a second Ctrl-C

Environment:
  TRELVO_UPLOAD_SERVER=HOST:PORT   send to this server instead of the service;
                                   a value that is not HOST:PORT is refused
  http_proxy, all_proxy, ALL_PROXY the HTTP proxy, the first one set counting;
                                   an empty one means none. HTTP_PROXY is
                                   not read: a web server may set it from a
                                   request's own "Proxy:" header
  no_proxy, NO_PROXY               comma-separated servers reached directly:
                                   host names (with every name under them),
                                   IP addresses, or * for all
)");
    return text;
}

} // namespace trelvo::cli

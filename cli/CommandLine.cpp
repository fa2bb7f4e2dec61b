/*
 * Turns the command line into a CommandLine of settings or one error message, and holds the help
 * text. ParseCommandLine walks the arguments once from left to right, and a branch that needs a
 * value moves the index past it itself; the number options share TakeNumber for that. Parsing
 * stops at the first mistake, so at most one error is reported, and rules about the final values
 * are checked after the loop. The result may be half filled when there is an error, so a caller
 * has to look at the error before it uses the options. Nothing here opens a file, reads the
 * environment or prints.
 */
#include "cli/CommandLine.h"

#include "common/Text.h"
#include "upload/UploadWorker.h"

namespace trelvo::cli {
namespace {

// A number option's value: digits only, within its range, so that "3x" or
// "-1" is a typo, not a number. Given as "--name N", "-X N" or "--name=N";
// `at` moves past a value in the next argument. False, with the error, when
// the value is missing or out of range.
bool TakeNumber(const std::vector<std::string_view>& arguments, std::size_t& at,
                std::string_view name, int least, int most, int& number, std::string& error) {
    // Built before the value is looked at, because a missing value and a bad one both begin with
    // this sentence.
    const std::string needs = "option " + std::string(name) + " needs a number from " +
                              std::to_string(least) + " to " + std::to_string(most);
    const std::string_view argument = arguments[at];
    std::string_view value;
    // The size test guards the index that follows it. For "--retries=5" the name has 9 characters,
    // argument[9] is '=' and the value is "5". The argument "-P" does not begin with "--parallel",
    // so it goes on to the next branch.
    if (argument.starts_with(name) && argument.size() > name.size() &&
        argument[name.size()] == '=') {
        value = argument.substr(name.size() + 1);
    } else if (at + 1 < arguments.size()) {
        // The next argument is taken whatever it looks like: in "--retries -k" the "-k" is refused
        // as a number and does not turn on keep-going.
        value = arguments[++at];
    } else {
        error = needs;
        return false;
    }
    const auto parsed = DecimalNumber(value);
    // The empty result has to be ruled out before it is dereferenced. The range is checked in 64
    // bits, ahead of the cast to int: 4294967299 is refused here, where the cast alone would make
    // it 3. `least` must not be negative, since it would become a huge unsigned bound.
    if (!parsed || *parsed < static_cast<std::uint64_t>(least) ||
        *parsed > static_cast<std::uint64_t>(most)) {
        // The value is quoted through Printable because it may hold characters that would move the
        // cursor.
        error = needs + ", not \"" + Printable(value) + "\"";
        return false;
    }
    // Written only on success, so after an error the caller's number keeps its earlier value.
    number = static_cast<int>(*parsed);
    return true;
}

} // namespace

// Later settings replace earlier ones, so "--retries 1 --retries 2" gives 2; only --quiet with
// --verbose is refused as a contradiction. Values are stored as given: whether a server, a proxy
// or a file is usable is not decided here.
ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& arguments) {
    ParsedCommandLine parsed;
    auto& options = parsed.options;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Tested ahead of the options, so that after "--" even "-k" or a second "--" is a file
        // name. A lone "-" is a file name too, as is an empty argument.
        if (onlyFiles || argument == "-" || !argument.starts_with('-')) {
            options.files.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            onlyFiles = true;
        } else if (argument == "-h" || argument == "--help") {
            // Only a flag, and parsing goes on: "--help --bogus" still ends in the error for the
            // unknown option.
            options.showHelp = true;
        } else if (argument == "-V" || argument == "--version") {
            options.showVersion = true;
        } else if (argument == "-k" || argument == "--keep-going") {
            options.keepGoing = true;
        } else if (argument == "--retries" || argument.starts_with("--retries=")) {
            // The long name is passed because TakeNumber uses it both to find the "=" form and to
            // word its error.
            if (!TakeNumber(arguments, i, "--retries", 0, MaxRetries, options.retries,
                            parsed.error)) {
                return parsed;
            }
        } else if (argument == "-P" || argument == "--parallel" ||
                   argument.starts_with("--parallel=")) {
            // "-P 4" reports its errors under the name "--parallel". The short form has no
            // attached value: "-P4" matches no branch here and ends as an unknown option.
            if (!TakeNumber(arguments, i, "--parallel", 1, MaxParallel, options.parallel,
                            parsed.error)) {
                return parsed;
            }
        } else if (argument == "--journal") {
            // The bounds test comes first, as it guards the look at the next argument. An empty
            // name is refused on the spot, so a later --journal cannot make up for it, unlike
            // --server and --user, which are checked after the loop.
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                parsed.error = "option --journal needs a FILE";
                return parsed;
            }
            options.journal = std::filesystem::path(arguments[++i]);
        } else if (argument.starts_with("--journal=")) {
            // 10 is the length of "--journal=", so an argument of just that size carries no value.
            if (argument.size() == 10) {
                parsed.error = "option --journal needs a FILE, not an empty value";
                return parsed;
            }
            options.journal = std::filesystem::path(argument.substr(10));
        } else if (argument == "--password-stdin") {
            options.passwordFromStdin = true;
        } else if (argument == "-u" || argument == "--user") {
            if (i + 1 >= arguments.size()) {
                parsed.error = "option " + std::string(argument) + " needs a user name";
                return parsed;
            }
            // The increment also keeps the loop from reading the value again as a file to upload.
            options.userName = std::string(arguments[++i]);
        } else if (argument.starts_with("--user=")) {
            options.userName = std::string(argument.substr(7));
        } else if (argument == "--server") {
            if (i + 1 >= arguments.size()) {
                parsed.error = "option --server needs HOST:PORT";
                return parsed;
            }
            options.server = std::string(arguments[++i]);
        } else if (argument.starts_with("--server=")) {
            // An empty value is stored as it is and refused after the loop.
            options.server = std::string(argument.substr(9));
        } else if (argument == "--proxy" || argument == "--noproxy") {
            // Both options accept an empty value, and no check after the loop refuses it: for the
            // proxy, a present but empty string means none, while an unset one leaves the choice
            // to the environment.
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
            // Normal stands for "not chosen yet", as no option sets it. So "-q -q" passes, while
            // "-q -v" fails in either order.
            if (options.verbosity != Verbosity::Normal && options.verbosity != wanted) {
                parsed.error = "--quiet and --verbose cannot be used together";
                return parsed;
            }
            options.verbosity = wanted;
        } else if (argument == "-p" || argument.starts_with("--password")) {
            // This prefix also matches "--password-stdin", so that option must keep its own branch
            // further up. The message leaves the argument out, since "--password=..." would
            // otherwise repeat the password on the screen; the unknown-option branch below does
            // quote it.
            parsed.error = "a password is never taken from the command line, where other users can "
                           "see it; use --password-stdin, a saved login or the prompt";
            return parsed;
        } else {
            parsed.error = "unknown option " + std::string(argument);
            return parsed;
        }
    }
    // Checked after the loop, so one test covers both spellings and only the last value counts:
    // "--server= --server h:1" is accepted.
    if (options.server && options.server->empty()) {
        // Unlike an empty variable, which means the service, an empty option
        // is most likely an unset shell variable: sending a login to the real
        // service in its place is the one thing to avoid.
        parsed.error = "option --server needs HOST:PORT, not an empty value";
        return parsed;
    }
    if (options.userName && options.userName->empty()) {
        // No account has an empty name: the server would only refuse the login
        // after the whole first file had gone out.
        parsed.error = "option --user needs a user name, not an empty value";
        return parsed;
    }
    // Help and version need no file, but the errors above still come before them.
    if (!options.showHelp && !options.showVersion && options.files.empty()) {
        parsed.error = "no file to upload";
    }
    return parsed;
}

// The program name is put in as given, and the text ends with a newline, so it can be printed as
// it stands.
std::string UsageText(std::string_view program) {
    std::string text = "Usage: ";
    text.append(program).append(" [--user NAME] [--password-stdin] [--server HOST:PORT]\n"
                                "       [--proxy URL] [--noproxy LIST] [--retries N] [-k] [-P N]\n"
                                "       [--journal FILE] [-q|-v] FILE...\n");
    // A raw string, so a closing parenthesis directly followed by a double quote would end it
    // early. The ranges and defaults in it are typed by hand: a change to MaxRetries, MaxParallel
    // or a default in CommandLine has to be made here as well.
    text.append(R"(Upload picture files to your Trelvo account, one after another, or several
at once with --parallel.

Options:
  -u, --user NAME     the account's user name (default: the saved login's)
      --password-stdin
                      read the password from the first line of standard input
                      (at most 4096 bytes)
      --server HOST:PORT
                      send to this server instead of the Trelvo service; the
                      same as TRELVO_UPLOAD_SERVER, which it overrides;
                      http://HOST:PORT/, as trelvo-standin prints it, is
                      taken too; an IPv6 address goes in brackets: [::1]:8080
      --proxy [http://][USER:PASSWORD@]HOST[:PORT]
                      send through this HTTP proxy (port 1080 unless given)
                      instead of the one the environment names; "" for none
      --noproxy LIST  reach these servers directly, in place of no_proxy
      --retries N     try a file up to N more times (0 to 10, default 3) when
                      the server cannot have stored it: no connection, a
                      connection that broke before the file went out whole,
                      or a server that asks to be tried later (408, 429, 503)
  -k, --keep-going    a failed file does not end the run: the rest are sent
                      (a rejected login still ends it)
  -P, --parallel N    send up to N files at once (1 to 8, default 1), each on
                      its own connection, starting in the list's order; a
                      failure without -k starts no further file, and those
                      under way finish; after a rejected login, those not yet
                      sent whole are stopped; without a terminal, a line
                      for each file comes as it finishes, in that order
      --journal FILE  add a line for each finished file to FILE, and skip a
                      file FILE records as accepted by the same server for the
                      same user, unchanged since; a file it records as one
                      that may have been stored is sent again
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

Ctrl-C cancels the run: a file being sent is not uploaded (status 1), nor
one waiting to be tried again; while a file's answer is awaited, the answer
is given 2 s more: an acceptance then stops the run with "Upload aborted."
(status 5), a rejection is told as usual, and without an answer the file,
sent whole, may have been stored (status 6); between files the run stops
with "Upload aborted." (status 5). A second Ctrl-C quits at once (status
130); SIGTERM and SIGHUP end the program at once, too.

After a run with --keep-going, and after any run on a terminal or with -v,
standard error ends with a count of the files uploaded, skipped, failed, that
may have been stored and not sent, and then a line for each file that was not
uploaded, with the reason.

Exit status:
  0    every file was accepted
  1    a file failed: server or proxy unreachable, connection lost or timed
       out, an HTTP error or redirect, the file changed or could not be read
       while it was sent, or cancelled while it was being sent
  2    nothing was sent: wrong usage, a server value that is not HOST:PORT
       or http://HOST:PORT/, a proxy that is not http://HOST[:PORT], a file
       that cannot be sent, a journal that cannot be opened for writing, no
       user name or password could be had, or a password over 4096 bytes
  3    the server rejected the login
  4    the server could not process a file
  5    cancelled: the run stopped after an accepted file
  6    a file was sent whole, but no answer came (cut off, too late, or
       cancelled): it may have been stored
  130  quit by a second Ctrl-C
With --keep-going the status is that of the worst end among the files, from
worst: 3, 4, 1, 6, 5, 0.

Environment:
  TRELVO_UPLOAD_SERVER=HOST:PORT   send to this server instead of the service;
                                   http://HOST:PORT/ is taken too, any other
                                   value is refused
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

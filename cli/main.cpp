// trelvo-upload: the upload run of the desktop program, from a shell.

#include "cli/CommandLine.h"
#include "cli/ConsoleView.h"
#include "cli/ExitStatus.h"
#include "cli/FileCheck.h"
#include "cli/Interrupt.h"
#include "cli/Journal.h"
#include "cli/Login.h"
#include "common/StandardStreams.h"
#include "common/Text.h"
#include "upload/ProxyRules.h"
#include "upload/UploadHost.h"
#include "upload/UploadWorker.h"
#include "upload/platform/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace trelvo;
using namespace trelvo::cli;

constexpr std::string_view Program = "trelvo-upload";

// Every complaint may quote what came from outside (an option's value, a
// setting, a name, a server's words): none of it may drive the terminal.
void Complain(std::string_view text) {
    const std::string shown = Printable(text);
    static_cast<void>(std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(Program.size()),
                                   Program.data(), static_cast<int>(shown.size()), shown.data()));
}

bool IsTerminal(int fd) {
    const char* term = std::getenv("TERM");
    return ::isatty(fd) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

// The server this run sends to: --server, else TRELVO_UPLOAD_SERVER, else the
// service. A value that names no usable server is refused before anything is
// sent: falling back to the service would send a tester's login there in clear.
std::optional<UploadEndpoint> ChooseServer(const CommandLine& options) {
    EndpointSetting setting;
    std::string source;
    if (options.server) {
        setting = ParseUploadServerSetting(*options.server);
        source = "--server";
    } else {
        source = UploadServerVariable;
        const char* current = std::getenv(UploadServerVariable.data());
        setting = ParseUploadServerSetting(current == nullptr ? "" : current);
    }
    if (!setting.usable()) {
        // The error names the value already.
        Complain(source + ": " + setting.error + " Nothing was sent.");
        return std::nullopt;
    }
    // The proxy the run will use, judged now so that a setting that names
    // none stops the run before anything is sent. Its value is not repeated:
    // a proxy URL may hold a password.
    ProxySettings proxySettings = ProxySettingsFromEnvironment();
    proxySettings.proxyOption = options.proxy;
    proxySettings.noProxyOption = options.noProxy;
    ProxyChoice choice = ChooseProxy(setting.endpoint.host, setting.endpoint.port, proxySettings);
    if (!choice.error.empty()) {
        Complain(choice.error + " Nothing was sent.");
        return std::nullopt;
    }
    setting.endpoint.proxy = std::move(choice.proxy);
    return setting.endpoint;
}

// Larger pieces than the dialog's: the bar shows bytes, not ten steps per
// file, and a Cancel acts within 50 ms even while a send is blocked. 256 KiB
// makes the cost of each send call vanish beside the copy (2048 calls for
// 512 MiB) while a slow uplink of 1 MiB/s still moves the bar four times a
// second; 1 MiB would leave it still for seconds on a slow line.
constexpr std::size_t CliPieceSize = std::size_t{256} * 1024;

int Run(const std::vector<std::string_view>& arguments) {
    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    if (!parsed.error.empty()) {
        Complain(parsed.error);
        static_cast<void>(
            std::fprintf(stderr, "Try '%s --help' for more information.\n", Program.data()));
        return static_cast<int>(ExitStatus::Usage);
    }
    const CommandLine& options = parsed.options;
    if (options.showHelp) {
        static_cast<void>(std::fputs(UsageText(Program).c_str(), stdout));
        return static_cast<int>(ExitStatus::Accepted);
    }
    if (options.showVersion) {
        static_cast<void>(std::printf("%s %s\n", Program.data(), TRELVO_VERSION));
        return static_cast<int>(ExitStatus::Accepted);
    }

    const std::optional<UploadEndpoint> server = ChooseServer(options);
    if (!server) {
        return static_cast<int>(ExitStatus::Usage);
    }

    // Before the login is asked for: a wrong name is told at once, and no
    // file is sent in a run that cannot send them all.
    if (const auto problems = UnsendableFiles(options.files); !problems.empty()) {
        for (const auto& problem : problems) {
            Complain(Describe(problem));
        }
        Complain("nothing was sent");
        return static_cast<int>(ExitStatus::Usage);
    }

    // Opened before the login is asked for: a run that cannot record what it
    // sends would send it all again next time.
    std::optional<Journal> journal;
    if (options.journal) {
        std::string error;
        journal = Journal::Open(*options.journal, error);
        if (!journal) {
            Complain(error + "; nothing was sent");
            return static_cast<int>(ExitStatus::Usage);
        }
        if (journal->brokenLines() > 0) {
            Complain("warning: " + std::to_string(journal->brokenLines()) + " line" +
                     (journal->brokenLines() == 1 ? "" : "s") + " of the journal " +
                     options.journal->string() + " could not be read, and " +
                     (journal->brokenLines() == 1 ? "was" : "were") + " ignored");
        }
    }

    const LoginResult login = ResolveLogin(options, SystemLoginSources());
    if (!login.warning.empty()) {
        Complain("warning: " + login.warning);
    }
    if (!login.credentials) {
        Complain(login.error);
        return static_cast<int>(ExitStatus::Usage);
    }

    // As in every program of ours, a closed pipe makes a write fail instead of
    // killing the program in the middle of an upload (`| head`, a gone terminal).
    platform::IgnoreBrokenPipe();
    HandleInterrupts();
    JournalPlan plan;
    if (journal) {
        plan = PlanFromJournal(*journal, options.files, server->authority,
                               login.credentials->userName);
    } else {
        plan.toSend = options.files;
    }
    ConsoleView view(stdout, stderr, IsTerminal(STDERR_FILENO), plan.toSend, options.verbosity,
                     options.keepGoing, options.parallel);
    view.showJournalPlan(plan.skipped, plan.sentAgain);
    const UploadJob job{plan.toSend, login.credentials->userName, login.credentials->password,
                        *server};
    RunOptions run;
    run.transfer.pieceSize = CliPieceSize;
    run.retries = options.retries;
    run.keepGoing = options.keepGoing;
    run.parallel = options.parallel;
    RunEnd end = RunEnd::Completed;
    if (journal) {
        JournalRecorder recorder(*journal, plan.keys, stderr);
        TeeObserver recordedThenShown(recorder, view);
        end = UploadAllFiles(recordedThenShown, job, CancelRequested(), run);
    } else {
        end = UploadAllFiles(view, job, CancelRequested(), run);
    }
    return static_cast<int>(ExitStatusFor(end, view.outcomes()));
}

} // namespace

int main(int argc, char** argv) {
    KeepStandardStreamsOpen();
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return Run(arguments);
}

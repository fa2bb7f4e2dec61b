// trelvo-upload: the upload run of the desktop program, from a shell.

#include "CommandLine.h"
#include "ConsoleView.h"
#include "ExitStatus.h"
#include "Interrupt.h"
#include "Login.h"
#include "UploadHost.h"
#include "UploadWorker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace trelvo;
using namespace trelvo::cli;

constexpr std::string_view Program = "trelvo-upload";

void Complain(std::string_view text) {
    static_cast<void>(std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(Program.size()),
                                   Program.data(), static_cast<int>(text.size()), text.data()));
}

bool IsTerminal(int fd) {
    const char* term = std::getenv("TERM");
    return ::isatty(fd) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

// Why a file failed, as far as can be told from outside the run.
std::string FailureReason(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::string("cannot read it: ") + std::strerror(errno);
    }
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) {
        return "it is not a regular file";
    }
    return "no connection to " + CurrentUploadEndpoint().authority +
           ", the transfer broke off or timed out, or the server answered with an error";
}

ExitStatus ReportEnd(RunEnd end, const ConsoleView& view,
                     const std::vector<std::filesystem::path>& files) {
    switch (end) {
    case RunEnd::Completed:
        return ExitStatus::Accepted;
    case RunEnd::Aborted:
        return ExitStatus::Aborted;
    case RunEnd::Failed:
        break;
    }
    switch (view.rejection()) {
    case ServerRejection::Login:
        return ExitStatus::LoginRejected;
    case ServerRejection::Processing:
        return ExitStatus::ProcessingError;
    case ServerRejection::None:
        break;
    }
    const auto index = static_cast<std::size_t>(std::max(view.filesStarted(), 1) - 1);
    const auto& path = files.at(index);
    const std::string reason =
        CancelRequested().load() ? "cancelled while it was being sent" : FailureReason(path);
    std::string text = Printable(path.string()) + " was not uploaded: " + reason;
    if (const auto left = files.size() - index - 1; left > 0) {
        text += " (" + std::to_string(left) + (left == 1 ? " later file" : " later files") +
                " not sent)";
    }
    Complain(text);
    return ExitStatus::Failed;
}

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

    const LoginResult login = ResolveLogin(options, SystemLoginSources());
    if (!login.credentials) {
        Complain(login.error);
        return static_cast<int>(ExitStatus::Usage);
    }

    HandleInterrupts();
    ConsoleView view(stdout, stderr, IsTerminal(STDERR_FILENO), options.files);
    const UploadJob job{options.files, login.credentials->userName, login.credentials->password};
    const RunEnd end = UploadAllFiles(view, job, CancelRequested());
    return static_cast<int>(ReportEnd(end, view, options.files));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return Run(arguments);
}

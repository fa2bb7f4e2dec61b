// trelvo-standin: a small upload service that stands in for the real one on
// a developer's machine or in tests.

#include "standin/PasswordPrompt.h"
#include "standin/StandinService.h"
#include "upload/platform/UniqueFd.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace {

using trelvo::UniqueFd;
using trelvo::standin::AddAccountResult;
using trelvo::standin::StandinService;
using trelvo::standin::StandinSettings;

constexpr std::string_view Usage = R"(Usage:
  trelvo-standin [--listen ADDRESS:PORT] [--store DIR] [--accounts FILE]
                 [--max-upload-size BYTES] [--quiet]
  trelvo-standin [--store DIR] [--accounts FILE] --add-account USER

A stand-in for the picture upload service. It takes uploads at
POST /quickuploaddesktop.php, offers an account page at /createaccount.php
and shows what each account uploaded at /.

Options:
  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:8080); port 0
                          picks a free port. The address and port in use are
                          printed as "Listening on http://ADDRESS:PORT/".
  --store DIR             the folder for the pictures, one folder per account
                          (default ./trelvo-store)
  --accounts FILE         the accounts file (default: DIR.accounts, beside the
                          store)
  --max-upload-size BYTES the largest picture taken; K, M and G suffixes count
                          1024s (default 64M)
  --add-account USER      create an account and exit; the password (8 bytes or
                          more) is read from standard input, without echo on a
                          terminal
  --quiet                 no line per request on standard error
  --help                  this text
)";

struct Options {
    std::string host = "127.0.0.1";
    int port = 8080;
    StandinSettings settings;
    std::optional<std::string> addAccount;
    bool quiet = false;
};

std::optional<std::uint64_t> ParseSize(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t unit = 1;
    switch (text.back()) {
    case 'K':
    case 'k':
        unit = 1024;
        break;
    case 'M':
    case 'm':
        unit = std::uint64_t{1024} * 1024;
        break;
    case 'G':
    case 'g':
        unit = std::uint64_t{1024} * 1024 * 1024;
        break;
    default:
        break;
    }
    if (unit != 1) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::uint64_t count = std::stoull(std::string(text));
    if (count > std::numeric_limits<std::uint64_t>::max() / unit) {
        return std::nullopt;
    }
    return count * unit;
}

bool ParseListen(std::string_view text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = text.substr(colon + 1);
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    options.port = std::stoi(std::string(port));
    options.host = std::move(host);
    return options.port <= 65535;
}

// 0 parsed, 1 bad usage, 2 help shown.
int ParseArguments(int argc, char** argv, Options& options) {
    options.settings.store = "trelvo-store";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) {
                std::cerr << "trelvo-standin: " << arg << " needs a value\n";
                return std::nullopt;
            }
            return std::string_view(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 2;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        const auto v = value();
        if (!v) {
            return 1;
        }
        if (arg == "--listen") {
            if (!ParseListen(*v, options)) {
                std::cerr << "trelvo-standin: --listen wants ADDRESS:PORT, e.g. 127.0.0.1:8080\n";
                return 1;
            }
        } else if (arg == "--store") {
            options.settings.store = std::string(*v);
        } else if (arg == "--accounts") {
            options.settings.accounts = std::string(*v);
        } else if (arg == "--max-upload-size") {
            const auto size = ParseSize(*v);
            if (!size || *size == 0) {
                std::cerr
                    << "trelvo-standin: --max-upload-size wants a number of bytes, e.g. 64M\n";
                return 1;
            }
            options.settings.maxUploadBytes = *size;
        } else if (arg == "--add-account") {
            options.addAccount = std::string(*v);
        } else {
            std::cerr << "trelvo-standin: unknown option " << arg << "\n" << Usage;
            return 1;
        }
    }
    return 0;
}

int AddAccount(const StandinService& service, const std::string& user) {
    // The accounts file may be the first thing made of a new store.
    std::error_code ignored;
    std::filesystem::create_directories(service.accounts().file().parent_path(), ignored);
    std::string password = trelvo::standin::ReadPassword("Password for " + user + ": ");
    const AddAccountResult result = service.accounts().add(user, password);
    sodium_memzero(password.data(), password.size());
    if (result != AddAccountResult::Added) {
        std::cerr << "trelvo-standin: " << Describe(result) << "\n";
        return 1;
    }
    std::cerr << "Account " << user << " added to " << service.accounts().file().string() << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int parsed = ParseArguments(argc, argv, options); parsed != 0) {
        return parsed == 2 ? 0 : 2;
    }

    std::mutex logMutex;
    if (!options.quiet) {
        options.settings.logger = [&logMutex](const std::string& line) {
            const std::lock_guard lock(logMutex);
            std::cerr << line << "\n";
        };
    }

    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    StandinService service(options.settings);
    // Before any signal is held back: Ctrl-C at the password prompt ends the program. The store
    // is left alone, so that an account can be added while another service serves it.
    if (options.addAccount) {
        return AddAccount(service, *options.addAccount);
    }
    std::string error;
    if (!service.prepare(error)) {
        std::cerr << "trelvo-standin: " << error << "\n";
        return 1;
    }

    // Every thread started from here on leaves SIGINT and SIGTERM to the one that waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const int port = service.bind(options.host, options.port);
    if (port <= 0) {
        std::cerr << "trelvo-standin: cannot listen on " << options.host << ":" << options.port
                  << "\n";
        return 1;
    }
    if (options.host != "127.0.0.1" && options.host != "localhost" && options.host != "::1") {
        std::cerr << "trelvo-standin: warning: listening beyond this machine; passwords and "
                     "pictures travel "
                     "unencrypted\n";
    }
    const bool v6 = options.host.find(':') != std::string::npos;
    std::cout << "Listening on http://" << (v6 ? "[" + options.host + "]" : options.host) << ":"
              << port << "/" << std::endl;
    if (service.accounts().users().empty()) {
        std::cerr << "trelvo-standin: no accounts yet; create one at /createaccount.php or with "
                     "--add-account\n";
    }

    // The waiter stops the service on SIGINT or SIGTERM; the service ending by itself wakes it too.
    const UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    const UniqueFd runEnded(::eventfd(0, EFD_CLOEXEC));
    if (!signals || !runEnded) {
        std::cerr << "trelvo-standin: cannot wait for stop signals\n";
        return 1;
    }
    std::thread signalWaiter([&service, &signals, &runEnded] {
        std::array<pollfd, 2> waits{pollfd{signals.get(), POLLIN, 0},
                                    pollfd{runEnded.get(), POLLIN, 0}};
        while (::poll(waits.data(), waits.size(), -1) < 0 && errno == EINTR) {
        }
        service.stop();
    });
    const bool served = service.run();
    static_cast<void>(::eventfd_write(runEnded.get(), 1));
    signalWaiter.join();
    return served ? 0 : 1;
}

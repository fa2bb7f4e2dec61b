// trelvo-standin --add-account run on a pseudo-terminal: the password is read
// without echo, and the terminal echoes again however the program ends, at
// the end of the line or by a signal at the prompt.

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningStandin.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

const std::string Prompt = "Password for ann: ";

std::vector<std::string> AddAnn(const TempDir& dir) {
    return {"--store", (std::filesystem::path(dir.path()) / "store").string(), "--add-account",
            "ann"};
}

std::string AccountsOf(const TempDir& dir) {
    return ReadFileBytes(std::filesystem::path(dir.path()) / "store.accounts").value_or("");
}

TEST(AddAccountPrompt, ReadsThePasswordWithoutEchoAndGivesTheEchoBack) {
    const TempDir dir;
    ChildProcess child(TRELVO_STANDIN_BINARY, AddAnn(dir), {{"TERM", "xterm"}}, true);
    ASSERT_TRUE(child.waitForOutput(Prompt, 10s));
    EXPECT_FALSE(child.terminalEchoes());
    child.write("typed-secret-pw\n");
    const ChildResult result = child.finish();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out.find("typed-secret-pw"), std::string::npos) << "the password was echoed";
    EXPECT_TRUE(child.terminalEchoes());
    EXPECT_EQ(AccountsOf(dir).rfind("ann:$argon2", 0), 0u) << AccountsOf(dir);
}

// A service holds the store: the account is added beside it, and its uploads in progress stay.
TEST(AddAccountPrompt, AddsAnAccountToAStoreAServiceServes) {
    RunningStandin server;
    auto receiving = server.service().uploads().stage();
    ASSERT_TRUE(receiving);
    const auto staged = server.store() / ".incoming" / receiving->name();
    ChildProcess child(TRELVO_STANDIN_BINARY,
                       {"--store", server.store().string(), "--add-account", "ann"},
                       {{"TERM", "xterm"}}, true);
    ASSERT_TRUE(child.waitForOutput(Prompt, 10s));
    child.write("typed-secret-pw\n");
    const ChildResult result = child.finish();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_TRUE(server.service().accounts().verify("ann", "typed-secret-pw"));
    EXPECT_TRUE(std::filesystem::exists(staged));
}

// Ctrl-C typed at the prompt, and any other signal that ends the program.
TEST(AddAccountPrompt, ASignalAtThePromptEndsTheProgramAndGivesTheEchoBack) {
    struct Case {
        int signal;
        const char* typed; // the terminal's key for it, or sent with kill()
    };
    const Case cases[] = {
        {SIGINT, "\x03"},   {SIGTERM, nullptr}, {SIGHUP, nullptr},
        {SIGUSR1, nullptr}, {SIGALRM, nullptr}, {SIGRTMIN + 1, nullptr},
    };
    for (const auto& c : cases) {
        // A signal this test ignores is ignored by its child too and ends nothing.
        struct sigaction inherited {};
        ::sigaction(c.signal, nullptr, &inherited);
        if (c.signal != SIGINT && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        const TempDir dir;
        ChildProcess child(TRELVO_STANDIN_BINARY, AddAnn(dir), {{"TERM", "xterm"}}, true);
        ASSERT_TRUE(child.waitForOutput(Prompt, 10s)) << c.signal;
        ASSERT_FALSE(child.terminalEchoes()) << c.signal;
        if (c.typed != nullptr) {
            child.write(c.typed);
        } else {
            ::kill(child.pid(), c.signal);
        }
        const ChildResult result = child.finish();
        EXPECT_EQ(result.signal, c.signal) << result.out;
        EXPECT_TRUE(child.terminalEchoes()) << c.signal;
        EXPECT_EQ(AccountsOf(dir).find("ann:"), std::string::npos) << c.signal;
    }
}

} // namespace
} // namespace trelvo::test

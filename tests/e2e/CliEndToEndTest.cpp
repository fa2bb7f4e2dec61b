// trelvo-upload, the real binary, against trelvo-standin on loopback.

#include "tests/e2e/PictureSet.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

const std::string User = "e2e-user";
const std::string Password = "e2e password";

std::map<std::string, std::string> To(const RunningStandin& server) {
    return {{"TRELVO_UPLOAD_SERVER", server.endpoint()}};
}

std::vector<std::string> Arguments(const std::vector<Picture>& pictures) {
    std::vector<std::string> arguments{"--user", User, "--password-stdin"};
    for (const auto& picture : pictures) {
        arguments.push_back(picture.path.string());
    }
    return arguments;
}

TEST(CliEndToEnd, StoresEveryKindOfFileByteForByte) {
    // The service holds idle connections for a minute, as production servers do:
    // the run must finish on the reply's own length, not wait for the server to close.
    RunningStandin server(standin::DefaultMaxUploadBytes, 60s);
    server.addAccount(User, Password);
    TempDir dir;
    const auto pictures = MakePictureSet(dir);

    const auto result =
        RunProgram(TRELVO_UPLOAD_BINARY, Arguments(pictures), To(server), Password + "\n");

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Upload complete."), std::string::npos) << result.out;
    EXPECT_EQ(StoredChecksums(server, User), ExpectedChecksums(pictures));
}

// --server reaches the engine and overrides the variable; -v tells of each
// file as the service took it.
TEST(CliEndToEnd, TheServerOptionIsWhereFilesGoAndVerboseNamesEach) {
    RunningStandin server;
    server.addAccount(User, Password);
    TempDir dir;
    const std::string first = dir.write("first.png", Fixture("gradient.png"));
    const std::string second = dir.write("second.jpg", Fixture("photo.jpg"));

    const auto result = RunProgram(
        TRELVO_UPLOAD_BINARY,
        {"--server", server.endpoint(), "-v", "--user", User, "--password-stdin", first, second},
        {{"TRELVO_UPLOAD_SERVER", "127.0.0.1:0"}}, Password + "\n");

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A verbose run ends with its count, and nothing else went wrong.
    EXPECT_EQ(result.err, "2 uploaded\n");
    for (const auto& path : {first, second}) {
        EXPECT_NE(result.out.find(path + ": accepted ("), std::string::npos) << result.out;
    }
    EXPECT_EQ(server.files(User), (std::vector<std::string>{"first.png", "second.jpg"}));
}

TEST(CliEndToEnd, ReportsTheServiceRefusalsWithTheirMessagesAndExitCodes) {
    TempDir dir;
    const std::string first = dir.write("first.png", Fixture("gradient.png"));
    const std::string large = dir.write("large.jpg", LargeFile(std::size_t{2} * 1024 * 1024));

    {
        RunningStandin server;
        server.addAccount(User, Password);
        const auto result =
            RunProgram(TRELVO_UPLOAD_BINARY, {"--user", User, "--password-stdin", first},
                       To(server), "not it\n");
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_NE(result.err.find("Invalid username or password"), std::string::npos) << result.err;
        EXPECT_TRUE(server.files(User).empty());
    }
    {
        RunningStandin server(std::uint64_t{1024} * 1024);
        server.addAccount(User, Password);
        const auto result =
            RunProgram(TRELVO_UPLOAD_BINARY, {"--user", User, "--password-stdin", first, large},
                       To(server), Password + "\n");
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_NE(result.err.find("There was an error processing your request"), std::string::npos)
            << result.err;
        // The file before the refused one stays stored, the refused one leaves nothing.
        EXPECT_EQ(server.files(User), std::vector<std::string>{"first.png"});
        EXPECT_EQ(server.stored(User, "first.png"), Fixture("gradient.png"));
    }
}

} // namespace
} // namespace trelvo::test

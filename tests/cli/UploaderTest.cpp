// trelvo-upload as users and scripts meet it: the real binary against a
// loopback server.

#include "ChildProcess.h"
#include "LoopbackServer.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

// A user name no machine has a saved login for, so no test depends on one.
const std::string User = "cli-test-user";
const std::string Suffix = "--KKT--\r\n\r\n";

std::string HttpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::map<std::string, std::string> ServerEnv(const std::string& endpoint) {
    return {{"TRELVO_UPLOAD_SERVER", endpoint}};
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Uploader, ExitStatusTellsHowTheRunEnded) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        int exitCode;
        std::string onStderr;
        std::size_t fileSize = 7;
    };
    const std::vector<Case> cases{
        {"accepted", {}, 0, ""},
        {"login rejected",
         {.reply = HttpReply("200 OK", "<p>TGERROR</p>")},
         3,
         "Invalid username or password\n"},
        {"processing error",
         {.reply = HttpReply("200 OK", "TGERROR: PROCESS")},
         4,
         "There was an error processing your request\n"},
        {"http error",
         {.reply = HttpReply("500 Internal Server Error", "oops")},
         1,
         "a.jpg was not uploaded"},
        {"refused", {.action = Behaviour::Action::Refuse}, 1, "a.jpg was not uploaded"},
        {"closed without a reply",
         {.action = Behaviour::Action::CloseSilently},
         1,
         "a.jpg was not uploaded"},
        // The broken connection must fail the file, never end the program.
        {"reset during the body",
         {.action = Behaviour::Action::ResetEarly, .resetAfterBytes = std::size_t{64} * 1024},
         1,
         "a.jpg was not uploaded",
         std::size_t{8} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LoopbackServer server(c.behaviour);
        const auto result = RunUploader(
            {"--user", User, "--password-stdin", dir.write("a.jpg", std::string(c.fileSize, 'p'))},
            ServerEnv(server.endpoint()), "pw\n");
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.err.find(c.onStderr), std::string::npos) << result.err;
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(result.out.find("Upload complete.") != std::string::npos, c.exitCode == 0);
    }
}

TEST(Uploader, AnUnreadableFileEndsTheRunThereAndSaysWhy) {
    TempDir dir;
    LoopbackServer server;
    const auto result = RunUploader({"--user", User, "--password-stdin", dir.write("a.jpg", "1"),
                                     dir.path() + "/gone.jpg", dir.write("c.jpg", "3")},
                                    ServerEnv(server.endpoint()), "pw\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(
        result.err.find(
            "gone.jpg was not uploaded: cannot read it: No such file or directory (1 later file "
            "not sent)"),
        std::string::npos)
        << result.err;
    EXPECT_EQ(server.connections(), 1u);
}

TEST(Uploader, WrongUsageSendsNothing) {
    TempDir dir;
    LoopbackServer server;
    const std::string file = dir.write("a.jpg", "1");
    const std::vector<std::vector<std::string>> usages{
        {"--user", User, "--password-stdin"},            // no file
        {"--user", User, "--password", "hunter2", file}, // a password as an argument
        {"--user", User, "--password=hunter2", file},
        {"--user", User, "--frobnicate", file},
        {"--user"},
        {"--user", User, file}, // no password, and no terminal to ask on
    };
    for (const auto& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = RunUploader(arguments, ServerEnv(server.endpoint()));
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
        EXPECT_NE(result.err.find("trelvo-upload: "), std::string::npos);
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Uploader, HelpAndVersion) {
    const auto help = RunUploader({"--help"}, {});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: trelvo-upload [--user NAME] [--password-stdin] FILE..."),
              std::string::npos);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    const auto version = RunUploader({"--version"}, {});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "trelvo-upload 1.0.0.1\n");
}

// The password travels on standard input and reaches the form whole; the
// output for a log or a pipe is plain lines, one per step.
TEST(Uploader, PasswordFromStdinAndPlainLinesWhenNotATerminal) {
    TempDir dir;
    LoopbackServer server;
    const auto result = RunUploader(
        {"--user", User, "--password-stdin", dir.write("One.JPG", "1"), dir.write("two.png", "22")},
        ServerEnv(server.endpoint()), "pässwörd with spaces\r\nnext line is not read\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Uploading one.jpg\nUploading two.png\nUpload complete.\n");
    EXPECT_EQ(result.err, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_NE(request.find("name=\"fld1\"\r\n\r\n" + User + "\r\n"), std::string::npos);
        EXPECT_NE(request.find("name=\"fld2\"\r\n\r\npässwörd with spaces\r\n--KKT"),
                  std::string::npos);
    }
}

// A name may hold a line feed or a terminal escape; shown, they become '?'.
TEST(Uploader, ControlCharactersInNamesAreNotPrinted) {
    TempDir dir;
    LoopbackServer server({.action = Behaviour::Action::Refuse});
    const auto result =
        RunUploader({"--user", User, "--password-stdin", dir.write("a\nb\x1b]0;x\a.jpg", "1")},
                    ServerEnv(server.endpoint()), "pw\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Uploading a?b?]0;x?.jpg\n");
    EXPECT_NE(result.err.find("/a?b?]0;x?.jpg was not uploaded"), std::string::npos) << result.err;
}

TEST(Uploader, EmptyStdinIsNoPassword) {
    TempDir dir;
    LoopbackServer server;
    const auto result = RunUploader({"--user", User, "--password-stdin", dir.write("a.jpg", "1")},
                                    ServerEnv(server.endpoint()), "");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("no password on standard input"), std::string::npos);
    EXPECT_EQ(server.connections(), 0u);
}

// On a terminal: the password is asked without echo, and the bar shows the
// file, its bytes and the rate.
TEST(Uploader, OnATerminalAsksThePasswordWithoutEchoAndDrawsABar) {
    TempDir dir;
    LoopbackServer server;
    ChildProcess child({"--user", User, dir.write("Cat.jpg", std::string(300'000, 'c'))},
                       {{"TRELVO_UPLOAD_SERVER", server.endpoint()}, {"TERM", "xterm"}}, true);
    ASSERT_TRUE(child.waitForOutput("Password for " + User + ": ", 10s));
    child.write("s3cret pw\n");
    const auto result = child.finish();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out.find("s3cret"), std::string::npos) << "the password was echoed";
    EXPECT_NE(result.out.find("\rcat.jpg 100% [####"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("293.0 KiB in "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Upload complete."), std::string::npos);
    ASSERT_EQ(server.connections(), 1u);
    EXPECT_NE(server.requests()[0].find("name=\"fld2\"\r\n\r\ns3cret pw\r\n"), std::string::npos);
}

// Ctrl-C at the password prompt ends the program, and the terminal echoes
// again afterwards.
TEST(Uploader, InterruptAtThePasswordPromptGivesTheEchoBack) {
    TempDir dir;
    LoopbackServer server;
    ChildProcess child({"--user", User, dir.write("a.jpg", "1")},
                       {{"TRELVO_UPLOAD_SERVER", server.endpoint()}, {"TERM", "xterm"}}, true);
    ASSERT_TRUE(child.waitForOutput("Password for " + User + ": ", 10s));
    EXPECT_FALSE(child.terminalEchoes());
    child.write("\x03"); // the terminal's interrupt character
    const auto result = child.finish();
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_TRUE(child.terminalEchoes());
    EXPECT_EQ(server.connections(), 0u);
}

// Ctrl-C while the file's bytes are going out: by the run's rules that file
// fails, so the status is the failure's, and the body is never completed.
TEST(Uploader, InterruptWhileSendingFailsTheFile) {
    TempDir dir;
    LoopbackServer server({.readDelay = 20ms, .receiveBuffer = 4096});
    ChildProcess child(
        {"--user", User, "--password-stdin", dir.write("big.jpg", std::string(32 << 20, 'x'))},
        ServerEnv(server.endpoint()));
    child.write("pw\n");
    ASSERT_TRUE(WaitUntil(
        [&] { return server.connections() == 1 && server.requests()[0].size() > 20'000; }));
    child.interrupt();
    const auto result = child.finish();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("big.jpg was not uploaded: cancelled while it was being sent"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Upload"), result.out.find("Uploading big.jpg"));
    EXPECT_EQ(server.requests()[0].find(Suffix), std::string::npos);
}

// Ctrl-C after the last byte went out: the file is still judged, and once it
// is accepted the run takes the abort end, even after the last file.
TEST(Uploader, InterruptWhileTheReplyIsAwaitedGivesTheAbortEnd) {
    TempDir dir;
    LoopbackServer server({.holdReply = true});
    ChildProcess child({"--user", User, "--password-stdin", dir.write("a.jpg", "1")},
                       ServerEnv(server.endpoint()));
    child.write("pw\n");
    ASSERT_TRUE(server.waitForHeldReply(10s));
    child.interrupt();
    ASSERT_TRUE(child.waitForOutput("Cancelling", 10s));
    server.releaseReply();
    const auto result = child.finish();
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_NE(result.err.find("Upload aborted.\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Upload complete."), std::string::npos);
}

// A server that never answers keeps the first Ctrl-C waiting for the reply;
// the second one quits at once.
TEST(Uploader, ASecondInterruptQuitsAtOnce) {
    TempDir dir;
    LoopbackServer server({.action = Behaviour::Action::NeverReply});
    ChildProcess child({"--user", User, "--password-stdin", dir.write("a.jpg", "1")},
                       ServerEnv(server.endpoint()));
    child.write("pw\n");
    ASSERT_TRUE(WaitUntil(
        [&] { return server.connections() == 1 && server.requests()[0].ends_with(Suffix); }));
    child.interrupt();
    ASSERT_TRUE(child.waitForOutput("press Ctrl-C again", 10s));
    child.interrupt();
    const auto result = child.finish(10s);
    EXPECT_EQ(result.exitCode, 130);
}

} // namespace
} // namespace trelvo::test

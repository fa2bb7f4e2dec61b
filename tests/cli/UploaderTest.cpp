// trelvo-upload as users and scripts meet it: the real binary against a
// loopback server.

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/WaitUntil.h"
#include "upload/TransferOutcome.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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

// The line that reports a failed file, as the run's outcome value words it.
std::string NotUploaded(const std::string& path, FileOutcome kind, int httpStatus = 0) {
    return path + " was not uploaded: " + to_string(TransferOutcome{kind, httpStatus});
}

TEST(Uploader, ExitStatusTellsHowTheRunEnded) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        int exitCode;
        std::string onStderr; // "%" stands for the file's path
        std::size_t fileSize = 7;
    };
    const auto failed = [](FileOutcome kind, int httpStatus = 0) {
        return NotUploaded("%", kind, httpStatus) + "\n";
    };
    const std::vector<Case> cases{
        {"accepted", Replying(OkReply), 0, ""},
        {"login rejected", Replying(HttpReply("200 OK", "<p>TGERROR</p>")), 3,
         "Invalid username or password\n"},
        {"processing error", Replying(HttpReply("200 OK", "TGERROR: PROCESS")), 4,
         "There was an error processing your request\n"},
        {"http error", Replying(HttpReply("503 Service Unavailable", "busy")), 1,
         failed(FileOutcome::HttpError, 503)},
        // A captive portal or a moved service: the picture was not stored.
        {"redirect",
         Replying("HTTP/1.1 302 Found\r\nLocation: http://portal.invalid/\r\n"
                  "Content-Length: 0\r\n\r\n"),
         1, failed(FileOutcome::Redirect, 302)},
        // The login back-off: the usual message, and the wait the server asks.
        {"processing error with a wait",
         Replying("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 40\r\nContent-Length: 15\r\n"
                  "\r\nTGERROR PROCESS"),
         4,
         "There was an error processing your request; the server asks to wait 40 s (too many "
         "failed logins)\n"},
        // Larger than the socket buffers: the request cannot have gone out whole.
        {"refused", Acting(Behaviour::Action::Refuse), 1,
         "a.jpg was not uploaded: ", std::size_t{8} << 20},
        // Sent whole: the server may hold the picture, so it is not called "not uploaded".
        {"closed without a reply", Acting(Behaviour::Action::CloseSilently), 6,
         "% was sent whole, but no answer came, so it may have been stored\n"},
        // The broken connection must fail the file, never end the program.
        {"reset during the body", Acting(Behaviour::Action::ResetEarly, std::size_t{64} * 1024), 1,
         "a.jpg was not uploaded: ", std::size_t{8} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LoopbackServer server(c.behaviour);
        const std::string file = dir.write("a.jpg", std::string(c.fileSize, 'p'));
        // One try: what a try again shows is checked on its own.
        const auto result = RunProgram(TRELVO_UPLOAD_BINARY,
                                       {"--retries", "0", "--user", User, "--password-stdin", file},
                                       ServerEnv(server.endpoint()), "pw\n");
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, c.exitCode);
        std::string expected = c.onStderr;
        if (const auto at = expected.find('%'); at != std::string::npos) {
            expected.replace(at, 1, file);
        }
        EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(result.out.find("Upload complete.") != std::string::npos, c.exitCode == 0);
    }
}

// Every named file is looked at first: each that cannot be sent is named with
// its reason, and the files before it are not sent either.
TEST(Uploader, EveryFileIsCheckedBeforeAnyIsSent) {
    namespace fs = std::filesystem;
    TempDir dir;
    LoopbackServer server;
    const fs::path folder = dir.path();
    fs::create_directory(folder / "album.jpg");
    ASSERT_EQ(::mkfifo((folder / "pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink(folder / "loop-b.jpg", folder / "loop-a.jpg");
    fs::create_symlink(folder / "loop-a.jpg", folder / "loop-b.jpg");
    struct Named {
        std::string path;
        std::optional<FileOutcome> reason; // none: a file that could be sent
    };
    std::vector<Named> files{
        {dir.write("a.jpg", "1"), std::nullopt},
        {dir.path() + "/gone.jpg", FileOutcome::FileNotFound},
        {dir.path() + "/album.jpg", FileOutcome::FileIsFolder},
        {dir.path() + "/pipe.jpg", FileOutcome::NotRegularFile},
        {dir.path() + "/loop-a.jpg", FileOutcome::LinkLoop},
        {dir.path() + "/" + std::string(300, 'n') + ".jpg", FileOutcome::PathTooLong},
        {dir.write("c.jpg", "3"), std::nullopt},
    };
    // Root reads every file; this row needs another user.
    if (::geteuid() != 0) {
        const std::string locked = dir.write("locked.jpg", "4");
        fs::permissions(locked, fs::perms::none);
        files.push_back({locked, FileOutcome::NoPermission});
    }
    std::vector<std::string> arguments{"--user", User, "--password-stdin"};
    std::string expected;
    for (const auto& file : files) {
        arguments.push_back(file.path);
        if (file.reason) {
            expected += "trelvo-upload: cannot send " + file.path + ": " +
                        to_string(TransferOutcome{*file.reason}) + "\n";
        }
    }
    expected += "trelvo-upload: nothing was sent\n";
    const auto result =
        RunProgram(TRELVO_UPLOAD_BINARY, arguments, ServerEnv(server.endpoint()), "pw\n");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(server.connections(), 0u);
}

// A file that breaks after the check, before its turn, fails on its own: the
// run stops there, and the file before it was sent.
TEST(Uploader, AFileThatBreaksAfterTheCheckFailsOnItsOwn) {
    TempDir dir;
    Behaviour held;
    held.holdReply = true;
    LoopbackServer server(held);
    const std::string second = dir.write("b.jpg", "2");
    ChildProcess child(TRELVO_UPLOAD_BINARY,
                       {"--user", User, "--password-stdin", dir.write("a.jpg", "1"), second,
                        dir.write("c.jpg", "3")},
                       ServerEnv(server.endpoint()));
    child.write("pw\n");
    ASSERT_TRUE(server.waitForHeldReply(10s));
    std::filesystem::remove(second);
    server.releaseReply();
    const auto result = child.finish(10s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              NotUploaded(second, FileOutcome::FileNotFound) + " (1 later file not sent)\n");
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
        {"--user", User, "--password-stdin", file, "--server"},
        // Most likely an unset shell variable: never taken for the service.
        {"--user", User, "--password-stdin", "--server=", file},
        {"--user", User, "--password-stdin", "-q", "--verbose", file},
        {"--user", User, "--password-stdin", "--retries", "11", file},
        {"--user", User, "--password-stdin", "--retries=two", file},
        {"--user", "", "--password-stdin", file},
        {"--user=", "--password-stdin", file},
    };
    for (const auto& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result =
            RunProgram(TRELVO_UPLOAD_BINARY, arguments, ServerEnv(server.endpoint()), "pw\n");
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
        EXPECT_NE(result.err.find("trelvo-upload: "), std::string::npos);
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Uploader, HelpAndVersion) {
    const auto help = RunProgram(TRELVO_UPLOAD_BINARY, {"--help"}, {});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: trelvo-upload [--user NAME] [--password-stdin] "
                            "[--server HOST:PORT]\n       [--proxy URL] [--noproxy LIST] "
                            "[--retries N] [-k] [-P N]\n       [--journal FILE] [-q|-v] FILE..."),
              std::string::npos);
    for (const char* line :
         {"      --server HOST:PORT\n", "      --noproxy LIST ", "      --retries N ",
          "  -k, --keep-going ", "      --journal FILE ", "  -q, --quiet ", "  -v, --verbose ",
          "Exit status:\n", "  6    a file was sent whole, but no answer came",
          "from\nworst: 3, 4, 1, 6, 5, 0."}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    }
    const auto version = RunProgram(TRELVO_UPLOAD_BINARY, {"--version"}, {});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "trelvo-upload 1.0.0.1\n");
}

// The password travels on standard input and reaches the form whole; the
// output for a log or a pipe is plain lines, one per step.
TEST(Uploader, PasswordFromStdinAndPlainLinesWhenNotATerminal) {
    TempDir dir;
    LoopbackServer server;
    const auto result = RunProgram(
        TRELVO_UPLOAD_BINARY,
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

// A name may hold a line feed, a terminal command (C0 or C1, as UTF-8 or as
// a raw byte) or a bidirectional control; every line that names it shows
// these as escapes, on standard output and on standard error.
TEST(Uploader, ControlCharactersInNamesAreNotPrinted) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"a\nb\x1b]0;x\a.jpg", "a\\x0ab\\x1b]0;x\\x07.jpg"},
        {"a\xc2\x9b"
         "2j.jpg",
         "a\\u009b2j.jpg"},
        {"a\x9b"
         "2j\xff.jpg",
         "a\\x9b2j\\xff.jpg"},
        {"cat\xe2\x80\xaegpj.exe", "cat\\u202egpj.exe"},
        {"\xe2\x81\xa7x\xe2\x81\xa9.jpg", "\\u2067x\\u2069.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TempDir dir;
        LoopbackServer server(Replying(HttpReply("400 Bad Request", "")));
        const auto result = RunProgram(
            TRELVO_UPLOAD_BINARY,
            {"--user", User, "--password-stdin", "--retries", "0", dir.write(c.name, "1")},
            ServerEnv(server.endpoint()), "pw\n");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, std::string("Uploading ") + c.shown + "\n");
        EXPECT_NE(result.err.find(std::string("/") + c.shown + " was not uploaded"),
                  std::string::npos)
            << result.err;
    }
}

// A complaint quotes what it refuses (an option, a server setting, a
// journal's path); what could drive the terminal in it is escaped too.
TEST(Uploader, ComplaintsNeverPrintControlsFromWhatTheyQuote) {
    TempDir dir;
    LoopbackServer server;
    const std::string file = dir.write("a.jpg", "1");
    const std::vector<std::vector<std::string>> runs{
        {"--bogus\x1b[2J"},
        {"--server", "127.0.0.1\x1b]0;x\a"},
        {"--server", "127.0.0.1:\xc2\x9b"
                     "31m"},
        {"--journal", dir.path() + "/missing\xe2\x80\xae/j"},
    };
    for (auto arguments : runs) {
        SCOPED_TRACE(arguments.back());
        arguments.insert(arguments.end(), {"--user", User, "--password-stdin", file});
        const auto result =
            RunProgram(TRELVO_UPLOAD_BINARY, arguments, ServerEnv(server.endpoint()), "pw\n");
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_FALSE(result.err.empty());
        for (const char c : result.err) {
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << result.err;
        }
        EXPECT_EQ(result.err.find("\xc2\x9b"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("\xe2\x80\xae"), std::string::npos) << result.err;
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Uploader, EmptyStdinIsNoPassword) {
    TempDir dir;
    LoopbackServer server;
    const auto result = RunProgram(TRELVO_UPLOAD_BINARY,
                                   {"--user", User, "--password-stdin", dir.write("a.jpg", "1")},
                                   ServerEnv(server.endpoint()), "");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("no password on standard input"), std::string::npos);
    EXPECT_EQ(server.connections(), 0u);
}

// Standard input is read in blocks up to a bound: a password of 4096 bytes
// goes whole, a longer one, or an input without end, is refused unsent.
TEST(Uploader, APasswordOverFourKibibytesIsRefusedAndNothingIsSent) {
    struct Case {
        const char* name;
        std::string input;
        int exitCode;
    };
    const std::string longest(4096, 'p');
    const std::vector<Case> cases{
        {"4096 bytes", longest + "\n", 0},
        {"4096 bytes and CR LF", longest + "\r\n", 0},
        {"4096 bytes, no line end", longest, 0},
        {"4097 bytes", longest + "q\n", 2},
        {"4097 bytes, no line end", longest + "q", 2},
        {"an endless input without a line end", std::string(std::size_t{16} << 20, 'x'), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LoopbackServer server;
        ChildProcess child(TRELVO_UPLOAD_BINARY,
                           {"--user", User, "--password-stdin", dir.write("a.jpg", "1")},
                           ServerEnv(server.endpoint()));
        // Returns early when the program has stopped reading and gone.
        child.write(c.input);
        child.closeInput();
        const auto result = child.finish(10s);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.exitCode == 0) {
            ASSERT_EQ(server.connections(), 1u);
            EXPECT_NE(server.requests()[0].find("name=\"fld2\"\r\n\r\n" + longest + "\r\n--KKT"),
                      std::string::npos);
        } else {
            EXPECT_EQ(result.err, "trelvo-upload: the password on standard input is longer than "
                                  "4096 bytes; nothing was sent\n");
            EXPECT_EQ(server.connections(), 0u);
        }
    }
}

// On a terminal: the password is asked without echo, and the bar shows the
// file, its bytes and the rate.
TEST(Uploader, OnATerminalAsksThePasswordWithoutEchoAndDrawsABar) {
    TempDir dir;
    LoopbackServer server;
    ChildProcess child(TRELVO_UPLOAD_BINARY,
                       {"--user", User, dir.write("Cat.jpg", std::string(300'000, 'c'))},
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
    ChildProcess child(TRELVO_UPLOAD_BINARY, {"--user", User, dir.write("a.jpg", "1")},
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
        TRELVO_UPLOAD_BINARY,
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

// Ctrl-C after the last byte went out: the answer is given a short grace, so
// that one already on its way is heard. An acceptance in time ends the run as
// a Cancel between files does, a marker reply is told as always, and without
// an answer the file may have been stored. The later file is never sent.
TEST(Uploader, InterruptWhileTheAnswerIsAwaitedGivesItAGrace) {
    struct Case {
        const char* name;
        std::optional<std::string> answer; // none: the server never answers
        int exitCode;
        std::string lastLine; // "%" stands for the file's path
    };
    const std::vector<Case> cases{
        {"accepted in time", OkReply, 5, "Upload aborted.\n"},
        {"processing error in time", HttpReply("200 OK", "TGERROR PROCESS"), 4,
         "% was not uploaded: the server could not process it (1 later file not sent)\n"},
        {"no answer", std::nullopt, 6,
         "% was sent whole, but no answer came, so it may have been stored (1 later file not "
         "sent)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Behaviour behaviour;
        if (c.answer) {
            behaviour.reply = *c.answer;
            behaviour.holdReply = true;
        } else {
            behaviour.action = Behaviour::Action::NeverReply;
        }
        LoopbackServer server(behaviour);
        const std::string first = dir.write("a.jpg", "1");
        ChildProcess child(TRELVO_UPLOAD_BINARY,
                           {"--user", User, "--password-stdin", first, dir.write("b.jpg", "2")},
                           ServerEnv(server.endpoint()));
        child.write("pw\n");
        ASSERT_TRUE(WaitUntil(
            [&] { return server.connections() == 1 && server.requests()[0].ends_with(Suffix); }));
        child.interrupt();
        ASSERT_TRUE(child.waitForOutput(
            "Cancelling: waiting up to 2 s for the server's answer to a.jpg\n", 10s));
        if (c.answer) {
            server.releaseReply();
        }
        // Far below the reply time-out, so a wait that goes on is caught.
        const auto result = child.finish(10s);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        std::string expected = c.lastLine;
        if (const auto at = expected.find('%'); at != std::string::npos) {
            expected.replace(at, 1, first);
        }
        EXPECT_TRUE(result.err.ends_with(expected)) << result.err;
        EXPECT_EQ(result.err.find("was not uploaded") != std::string::npos, c.exitCode == 4)
            << result.err;
        EXPECT_EQ(result.out, "Uploading a.jpg\n");
        EXPECT_EQ(server.connections(), 1u);
    }
}

// However fast a reply streams, and whatever its framing, the first Ctrl-C
// ends the wait for it once its grace is over: the program looks at the
// clock after every piece it reads, not only when a wait runs dry.
TEST(Uploader, InterruptEndsAnEndlessReplyAfterItsGrace) {
    const std::string head = "HTTP/1.1 200 OK\r\n";
    const std::string kilobyte(1024, 'x');
    struct Endless {
        const char* name;
        std::string start;
        std::string again;
        // A head that never ends is judged at its bound, before any interrupt.
        bool endsItself = false;
    };
    const Endless replies[] = {
        {"chunks", head + "Transfer-Encoding: chunked\r\n\r\n", "400\r\n" + kilobyte + "\r\n"},
        {"head", head, "X-Pad: " + kilobyte + "\r\n", true},
        {"unframed page", head + "\r\n", kilobyte},
        {"huge length", head + "Content-Length: 99999999999999\r\n\r\n", kilobyte},
        {"interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.name);
        TempDir dir;
        Behaviour behaviour;
        behaviour.reply = reply.start;
        behaviour.endlessReply = reply.again;
        LoopbackServer server(behaviour);
        ChildProcess child(TRELVO_UPLOAD_BINARY,
                           {"--user", User, "--password-stdin", dir.write("a.jpg", "1")},
                           ServerEnv(server.endpoint()));
        child.write("pw\n");
        ASSERT_TRUE(WaitUntil(
            [&] { return server.connections() == 1 && server.requests()[0].ends_with(Suffix); }));
        if (reply.endsItself) {
            const auto result = child.finish(10s);
            EXPECT_EQ(result.exitCode, 1) << result.err;
            EXPECT_NE(result.err.find("longer than 64 KiB"), std::string::npos) << result.err;
            continue;
        }
        // Let the reply stream for a while before the user gives up on it.
        std::this_thread::sleep_for(200ms);
        child.interrupt();
        // Far below the reply time-out: a reply that kept the wait alive is caught.
        const auto result = child.finish(10s);
        EXPECT_EQ(result.exitCode, 6) << result.err;
    }
}

// A value that names no server must never mean the real service: refused
// before any login is asked or anything is sent. No password is given, so
// that even a program that failed to refuse could not reach the service.
TEST(Uploader, ABadServerValueIsRefusedBeforeAnythingIsSent) {
    TempDir dir;
    LoopbackServer server;
    const std::string file = dir.write("a.jpg", "1");
    const std::string good = server.endpoint();
    struct Case {
        const char* name;
        std::string variable; // empty: not set
        std::optional<std::string> option;
        std::string refused; // the value the message names
    };
    const std::vector<Case> cases{
        {"no port", "127.0.0.1", std::nullopt, "127.0.0.1"},
        {"port 0", "127.0.0.1:0", std::nullopt, "127.0.0.1:0"},
        {"port above 65535", "127.0.0.1:70000", std::nullopt, "127.0.0.1:70000"},
        {"trailing text", good + "x", std::nullopt, good + "x"},
        {"option without a port", "", "127.0.0.1", "127.0.0.1"},
        {"bad option over a good variable", good, "127.0.0.1:0", "127.0.0.1:0"},
        {"option with trailing text", good, good + "/upload", good + "/upload"},
        {"address with a path", "", "http://" + good + "/upload", "http://" + good + "/upload"},
        {"https address", "https://" + good + "/", std::nullopt, "https://" + good + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"--user", User, "--password-stdin", file};
        if (c.option) {
            arguments.insert(arguments.begin(), {"--server", *c.option});
        }
        std::map<std::string, std::string> environment;
        if (!c.variable.empty()) {
            environment = ServerEnv(c.variable);
        }
        const auto result = RunProgram(TRELVO_UPLOAD_BINARY, arguments, environment, "");
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        const std::string source = c.option ? "--server" : "TRELVO_UPLOAD_SERVER";
        const std::string quoted = "\"" + c.refused + "\"";
        std::string opening = "trelvo-upload: " + source;
        opening.append(": ").append(quoted).append(" is not a usable upload server: ");
        EXPECT_TRUE(result.err.starts_with(opening)) << result.err;
        EXPECT_EQ(result.err.find(quoted, result.err.find(quoted) + 1), std::string::npos)
            << result.err;
        EXPECT_TRUE(result.err.ends_with(". Nothing was sent.\n")) << result.err;
    }
    EXPECT_EQ(server.connections(), 0u);

    // A good option overrides a bad variable, and the engine sends there; the
    // address as trelvo-standin prints it is as good as host:port.
    const auto result = RunProgram(TRELVO_UPLOAD_BINARY,
                                   {"--server", good, "--user", User, "--password-stdin", file},
                                   ServerEnv("127.0.0.1:0"), "pw\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(server.connections(), 1u);
    const auto copied = RunProgram(TRELVO_UPLOAD_BINARY, {"--user", User, "--password-stdin", file},
                                   ServerEnv("http://" + good + "/"), "pw\n");
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    ASSERT_EQ(server.connections(), 2u);
    EXPECT_NE(server.requests()[1].find("\r\nHost: " + good + "\r\n"), std::string::npos);
}

// --proxy and --noproxy take the place of the environment's proxy settings,
// as the common HTTP client's options of those names do.
TEST(Uploader, ProxyOptionsOverrideTheEnvironment) {
    TempDir dir;
    LoopbackServer proxy;
    LoopbackServer origin;
    const std::string file = dir.write("a.jpg", "1");
    // Nothing listens at 127.0.0.2 on that port.
    const std::string down = "http://127.0.0.2:" + std::to_string(proxy.port());
    auto environment = ServerEnv(origin.endpoint());
    environment["http_proxy"] = down;

    auto result =
        RunProgram(TRELVO_UPLOAD_BINARY,
                   {"--proxy", proxy.endpoint(), "--user", User, "--password-stdin", file},
                   environment, "pw\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(proxy.waitForConnections(1, 5s));
    EXPECT_TRUE(proxy.requests()[0].starts_with("POST http://" + origin.endpoint() +
                                                "/quickuploaddesktop.php HTTP/1.1\r\n"));

    result = RunProgram(TRELVO_UPLOAD_BINARY,
                        {"--noproxy", "127.0.0.1", "--user", User, "--password-stdin", file},
                        environment, "pw\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(origin.connections(), 1u);

    // An empty --proxy means none, whatever the environment says.
    result =
        RunProgram(TRELVO_UPLOAD_BINARY, {"--proxy=", "--user", User, "--password-stdin", file},
                   environment, "pw\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(origin.connections(), 2u);

    result = RunProgram(TRELVO_UPLOAD_BINARY,
                        {"--retries", "0", "--user", User, "--password-stdin", file}, environment,
                        "pw\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("the proxy cannot be reached (tried the proxy 127.0.0.2:"),
              std::string::npos)
        << result.err;

    // A proxy setting that names none stops the run; its password is not shown.
    environment["http_proxy"] = "socks5://ann:secret@127.0.0.1:1";
    result = RunProgram(TRELVO_UPLOAD_BINARY, {"--user", User, "--password-stdin", file},
                        environment, "pw\n");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("http_proxy does not name a usable proxy"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
    EXPECT_EQ(proxy.connections(), 1u);
    EXPECT_EQ(origin.connections(), 2u);
}

// -q leaves only what went wrong; -v adds each file's outcome as it finishes,
// and a failure is told once whatever the level.
TEST(Uploader, QuietAndVerboseOutput) {
    struct Case {
        const char* name;
        const char* option; // nullptr: neither
        bool accepted;
        std::vector<std::string> out; // "%a", "%b": the files' paths
        std::string err;
    };
    const std::string failure =
        NotUploaded("%a", FileOutcome::HttpError, 503) + " (1 later file not sent)\n";
    // A verbose run ends with the count and the files not uploaded.
    const std::string summary = "0 uploaded, 1 failed, 1 not sent\n" +
                                NotUploaded("%a", FileOutcome::HttpError, 503) + "\n";
    const std::vector<Case> cases{
        {"plain", nullptr, true, {"Uploading a.jpg\nUploading b.jpg\nUpload complete.\n"}, ""},
        {"quiet", "-q", true, {}, ""},
        {"verbose",
         "--verbose",
         true,
         {"Uploading a.jpg\n%a: accepted (1 B in ", " s)\nUploading b.jpg\n%b: accepted (2 B in ",
          " s)\nUpload complete.\n"},
         "2 uploaded\n"},
        {"plain failure", nullptr, false, {"Uploading a.jpg\n"}, failure},
        {"quiet failure", "--quiet", false, {}, failure},
        {"verbose failure", "-v", false, {"Uploading a.jpg\n"}, failure + summary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string a = dir.write("a.jpg", "1");
        const std::string b = dir.write("b.jpg", "22");
        const auto fill = [&](std::string text) {
            for (const auto& [mark, path] : {std::pair{"%a", a}, std::pair{"%b", b}}) {
                for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                    text.replace(at, 2, path);
                }
            }
            return text;
        };
        LoopbackServer server(c.accepted ? Behaviour{}
                                         : Replying(HttpReply("503 Service Unavailable", "")));
        std::vector<std::string> arguments{"--retries",        "0", "--user", User,
                                           "--password-stdin", a,   b};
        if (c.option != nullptr) {
            arguments.insert(arguments.begin(), c.option);
        }
        const auto result =
            RunProgram(TRELVO_UPLOAD_BINARY, arguments, ServerEnv(server.endpoint()), "pw\n");
        EXPECT_EQ(result.exitCode, c.accepted ? 0 : 1);
        EXPECT_EQ(result.err, fill(c.err));
        // The pieces in order; the time between them varies.
        std::size_t at = 0;
        for (const auto& piece : c.out) {
            const auto found = result.out.find(fill(piece), at);
            ASSERT_NE(found, std::string::npos) << fill(piece) << " in\n" << result.out;
            if (at == 0) {
                EXPECT_EQ(found, 0u) << result.out;
            }
            at = found + fill(piece).size();
        }
        EXPECT_EQ(at, result.out.size()) << result.out;
    }
}

std::size_t CountOf(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// A batch run again with its journal sends only what is still to send: a
// file accepted before is skipped, one that failed is sent, one that may have
// been stored is sent again and said so, and one changed since is new. A path
// named twice is sent twice.
TEST(Uploader, AJournalSendsEachFileOnceOverRuns) {
    TempDir dir;
    LoopbackServer server;
    const std::string a = dir.write("a.jpg", "1");
    const std::string b = dir.write("b.jpg", "2");
    const std::string c = dir.write("c.jpg", "3");
    const std::string d = dir.write("d.jpg", "4");
    const std::string journal = dir.path() + "/uploads.journal";
    const auto run = [&](std::vector<std::string> files) {
        std::vector<std::string> arguments{"-k",    "--retries", "0",  "--journal",
                                           journal, "--user",    User, "--password-stdin"};
        arguments.insert(arguments.end(), files.begin(), files.end());
        return RunProgram(TRELVO_UPLOAD_BINARY, arguments, ServerEnv(server.endpoint()), "pw\n");
    };
    Behaviour unanswered;
    unanswered.action = Behaviour::Action::CloseSilently;
    server.setScript(
        {Behaviour{}, Replying(HttpReply("503 Service Unavailable", "")), unanswered, Behaviour{}});
    auto result = run({a, b, c, d});
    EXPECT_EQ(result.exitCode, 1) << result.err;

    server.setScript({Behaviour{}});
    result = run({a, b, c, d});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The time of the upload, whatever it was, as digits in their places.
    std::string shape = result.out;
    std::ranges::replace_if(
        shape, [](char ch) { return ch >= '0' && ch <= '9'; }, '#');
    EXPECT_EQ(shape, "a.jpg: skipped, uploaded ####-##-## ##:##\n"
                     "d.jpg: skipped, uploaded ####-##-## ##:##\n"
                     "Uploading b.jpg\nUploading c.jpg\nUpload complete.\n")
        << result.out;
    EXPECT_EQ(
        result.err,
        "c.jpg: sent again: its earlier upload may have been stored\n2 uploaded, 2 skipped\n");

    // Changed since: new content, so a new size and time.
    dir.write("a.jpg", "11");
    const std::string e = dir.write("e.jpg", "5");
    result = run({a, b, c, d, e, e});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(CountOf(result.out, ": skipped, uploaded "), 3u) << result.out;

    EXPECT_EQ(server.stored(),
              (std::map<std::string, int>{
                  {"a.jpg", 2}, {"b.jpg", 1}, {"c.jpg", 2}, {"d.jpg", 1}, {"e.jpg", 2}}));
    std::string text(std::filesystem::file_size(journal), '\0');
    std::ifstream(journal, std::ios::binary)
        .read(text.data(), static_cast<std::streamsize>(text.size()));
    EXPECT_EQ(CountOf(text, "\n"), 4u + 2u + 3u);
    EXPECT_EQ(CountOf(text, "\"outcome\":\"may-have-been-stored\""), 1u);
    EXPECT_NE(text.find("\"path\":\"" + c + "\""), std::string::npos) << text;
}

// A journal that cannot be written to stops the run before anything is
// sent: the run would be sent again in full next time. A FIFO in its place
// is refused, not waited on.
TEST(Uploader, AJournalThatCannotBeOpenedStopsTheRun) {
    TempDir dir;
    LoopbackServer server;
    const std::string file = dir.write("a.jpg", "1");
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() + "/folder");
    for (const std::string& journal :
         {dir.path() + "/fifo", dir.path() + "/folder", dir.path() + "/missing/journal"}) {
        SCOPED_TRACE(journal);
        ChildProcess child(TRELVO_UPLOAD_BINARY,
                           {"--journal", journal, "--user", User, "--password-stdin", file},
                           ServerEnv(server.endpoint()));
        child.write("pw\n");
        const auto result = child.finish(10s);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_TRUE(result.err.starts_with("trelvo-upload: cannot "));
        EXPECT_TRUE(result.err.ends_with("; nothing was sent\n")) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(server.connections(), 0u);
}

// A journal with lines that are not ours is used for the rest, with one
// warning for the whole journal.
TEST(Uploader, BrokenJournalLinesAreIgnoredWithOneWarning) {
    TempDir dir;
    LoopbackServer server;
    const std::string journal = dir.write("uploads.journal", "garbage\n{\"time\":\n\x01\x02\n");
    const auto result = RunProgram(
        TRELVO_UPLOAD_BINARY,
        {"--journal", journal, "--user", User, "--password-stdin", dir.write("a.jpg", "1")},
        ServerEnv(server.endpoint()), "pw\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "trelvo-upload: warning: 3 lines of the journal " + journal +
                              " could not be read, and were ignored\n");
    EXPECT_EQ(server.storedCount("a.jpg"), 1);
}

// A pipe of one page that holds all but `room` bytes and that nobody reads:
// a write of more waits for ever.
UniqueFd FullPipe(UniqueFd& readEnd, std::size_t room) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd = UniqueFd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    EXPECT_GE(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 4096);
    const std::string filler(static_cast<std::size_t>(::fcntl(writeEnd.get(), F_GETPIPE_SZ)) - room,
                             '.');
    EXPECT_EQ(::write(writeEnd.get(), filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    return writeEnd;
}

// trelvo-upload with its output streams as given (closed where < 0), its
// password on stdin.
pid_t StartWithOutputs(const std::vector<std::string>& arguments, const std::string& server,
                       int out, int err) {
    std::vector<std::string> words{TRELVO_UPLOAD_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables{"TRELVO_UPLOAD_SERVER=" + server};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        variables.emplace_back(*variable);
    }
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    int input[2] = {-1, -1};
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const UniqueFd inputRead(input[0]);
    const UniqueFd inputWrite(input[1]);
    EXPECT_EQ(::write(inputWrite.get(), "pw\n", 3), 3);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
    for (const auto& [from, to] : {std::pair{out, STDOUT_FILENO}, std::pair{err, STDERR_FILENO}}) {
        if (from < 0) {
            posix_spawn_file_actions_addclose(&actions, to);
        } else {
            posix_spawn_file_actions_adddup2(&actions, from, to);
        }
    }
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status once the child ends, or -1 when it has not within `limit`
// (it is then killed).
int ExitWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Output that a pipe nobody reads cannot take holds no file: the run goes
// on, and at its end waits for the reader. Ctrl-C then ends the run by the
// Cancel's rules all the same, what cannot be written is dropped, and no
// connection stays open. A second Ctrl-C quits at once, even while the
// answer's grace is waited out.
TEST(Uploader, InterruptEndsTheRunWhileItsOutputIsAFullPipeNobodyReads) {
    struct Case {
        const char* name;
        bool outFull;
        bool errFull;
        bool serverHolds; // the second file's answer never comes
        int interrupts;
        int exitCode;
    };
    const Case cases[] = {
        // Every file is sent; the end of the run waits for the reader.
        {"stdout full", true, false, false, 1, 0},
        {"both full", true, true, false, 1, 0},
        // Held by the server, then by the Cancel's own lines on stderr.
        {"stderr full while the answer is awaited", false, true, true, 1, 6},
        {"stderr full, Ctrl-C twice", false, true, true, 2, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Behaviour held = Acting(Behaviour::Action::NeverReply);
        LoopbackServer server;
        server.setScript({Behaviour{}, c.serverHolds ? held : Behaviour{}});
        const UniqueFd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd outRead;
        UniqueFd errRead;
        const UniqueFd out = c.outFull ? FullPipe(outRead, 0) : UniqueFd(::dup(nowhere.get()));
        const UniqueFd err = c.errFull ? FullPipe(errRead, 0) : UniqueFd(::dup(nowhere.get()));
        const pid_t pid = StartWithOutputs({"--user", User, "--password-stdin", "--retries", "0",
                                            dir.write("a.jpg", "1"), dir.write("b.jpg", "2"),
                                            dir.write("c.jpg", "3")},
                                           server.endpoint(), out.get(), err.get());
        if (c.serverHolds) {
            EXPECT_TRUE(WaitUntil([&] {
                return server.connections() == 2 && server.requests()[1].ends_with(Suffix);
            }));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return server.storedCount("c.jpg") == 1; }));
        }
        for (int i = 0; i < c.interrupts; ++i) {
            ::kill(pid, SIGINT);
            std::this_thread::sleep_for(50ms);
        }
        // Far below any of the run's time-outs: a run still waiting is caught.
        EXPECT_EQ(ExitWithin(pid, 5s), c.exitCode);
        EXPECT_TRUE(server.waitUntilIdle(5s));
        EXPECT_EQ(server.storedCount("a.jpg"), 1);
        EXPECT_EQ(server.storedCount("b.jpg"), 1); // held unanswered, it may be stored
        EXPECT_EQ(server.storedCount("c.jpg"), c.serverHolds ? 0 : 1);
    }
}

// Started with standard output or error closed, the run must neither wait
// on the stream nor write its lines into what it opened next in its place,
// the connection among them.
TEST(Uploader, AClosedOutputStreamNeitherHoldsTheRunNorReachesTheServer) {
    const struct {
        const char* name;
        bool outClosed;
        bool errClosed;
    } cases[] = {{"stdout closed", true, false},
                 {"stderr closed", false, true},
                 {"both closed", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LoopbackServer server;
        const UniqueFd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        const pid_t pid = StartWithOutputs({"--user", User, "--password-stdin", "-v",
                                            dir.write("a.jpg", "1"), dir.write("b.jpg", "2")},
                                           server.endpoint(), c.outClosed ? -1 : nowhere.get(),
                                           c.errClosed ? -1 : nowhere.get());
        EXPECT_EQ(ExitWithin(pid, 10s), 0);
        EXPECT_EQ(server.storedCount("a.jpg"), 1);
        EXPECT_EQ(server.storedCount("b.jpg"), 1);
        for (const auto& request : server.requests()) {
            EXPECT_TRUE(request.starts_with("POST ")) << request.substr(0, 80);
        }
    }
}

// Several files at once: each is stored once, and a script sees one line for
// each as it finishes, in whatever order they finish.
TEST(Uploader, ParallelSendsEachFileOnceWithALineEach) {
    TempDir dir;
    LoopbackServer server;
    std::vector<std::string> arguments{"--parallel", "4", "--user", User, "--password-stdin"};
    for (int i = 0; i < 8; ++i) {
        arguments.push_back(
            dir.write("p" + std::to_string(i) + ".jpg",
                      std::string(std::size_t{100'000} * static_cast<std::size_t>(i + 1), 'p')));
    }
    const auto result =
        RunProgram(TRELVO_UPLOAD_BINARY, arguments, ServerEnv(server.endpoint()), "pw\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("\nUpload complete.\n")) << result.out;
    EXPECT_EQ(CountOf(result.out, "\n"), 9u) << result.out;
    EXPECT_EQ(CountOf(result.out, "Uploading "), 0u) << result.out;
    for (std::size_t i = 5; i < arguments.size(); ++i) {
        EXPECT_EQ(CountOf(result.out, arguments[i] + ": accepted ("), 1u) << arguments[i];
        EXPECT_EQ(server.storedCount(std::filesystem::path(arguments[i]).filename().string()), 1);
    }
}

// Output streams that nobody reads hold no file of a run with files at once:
// every file reaches the server while both pipes stay full, and once they are
// read the run ends with every line.
TEST(Uploader, ParallelFilesGoOnWhileTheOutputIsAFullPipeNobodyReads) {
    TempDir dir;
    LoopbackServer server;
    std::vector<std::string> arguments{"-v", "-P", "4", "--user", User, "--password-stdin"};
    for (int i = 0; i < 6; ++i) {
        arguments.push_back(dir.write("q" + std::to_string(i) + ".jpg", std::string(2000, 'q')));
    }
    UniqueFd outRead;
    UniqueFd errRead;
    UniqueFd out = FullPipe(outRead, 0);
    UniqueFd err = FullPipe(errRead, 0);
    const pid_t pid = StartWithOutputs(arguments, server.endpoint(), out.get(), err.get());
    out.reset();
    err.reset();
    // Generous: only a run that waits on its output misses it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto stored = server.stored();
            return stored.size() == 6 &&
                   std::ranges::all_of(stored, [](const auto& entry) { return entry.second == 1; });
        },
        20s));
    std::string outText;
    std::string errText;
    const auto readAll = [](const UniqueFd& fd, std::string& text) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    };
    std::thread outReader([&] { readAll(outRead, outText); });
    std::thread errReader([&] { readAll(errRead, errText); });
    EXPECT_EQ(ExitWithin(pid, 20s), 0);
    outReader.join();
    errReader.join();
    EXPECT_TRUE(outText.ends_with("\nUpload complete.\n")) << outText;
    EXPECT_EQ(CountOf(outText, ".jpg: accepted ("), 6u) << outText;
    // Nothing but the summary after the filler.
    EXPECT_TRUE(errText.ends_with(".6 uploaded\n")) << errText;
}

} // namespace
} // namespace trelvo::test

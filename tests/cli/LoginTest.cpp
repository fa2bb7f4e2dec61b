// Where trelvo-upload takes the login from, with a real saved login in a
// temporary folder and no QCoreApplication, as the command-line program runs.

#include "cli/Login.h"

#include "login/LoginStore.h"
#include "tests/support/LoopbackServer.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::cli {
namespace {

// That many bytes of one letter, without a line end.
std::string Junk(std::size_t size) {
    std::string junk;
    junk.resize(size, 'x');
    return junk;
}

struct Asked {
    std::string prompt;
    bool echo = true;
};

struct LoginFixture {
    test::TempDir dir;
    LoginStore store{dir.path() + "/etc",
                     dir.write("machine-id", "0123456789abcdef0123456789abcdef\n")};
    std::vector<Asked> asked;
    std::optional<std::string> typed = "typed pw";
    std::optional<std::string> stdinLine = "stdin pw";

    LoginResult resolve(const CommandLine& options) {
        return ResolveLogin(options, {[&] { return LoadSavedCredentials(store); },
                                      [&](std::string_view prompt, bool echo) {
                                          asked.push_back({std::string(prompt), echo});
                                          return typed;
                                      },
                                      [&] { return stdinLine; }});
    }
};

// Where TRELVO_SETTINGS_DIR sends the dialog's save, trelvo-upload reads.
TEST(CliLogin, TheMachineLoginIsReadWhereTheSettingsFolderSays) {
    const test::TempDir dir;
    const std::string folder = dir.path() + "/settings";
    ASSERT_TRUE(LoginStore(folder).save(u"ann", u"pw"));
    ASSERT_EQ(setenv(SettingsFolderVariable.data(), folder.c_str(), 1), 0);
    const SavedCredentials saved = LoadMachineLogin();
    ASSERT_EQ(unsetenv(SettingsFolderVariable.data()), 0);
    EXPECT_EQ(saved.login.userName, "ann");
}

TEST(CliLogin, TheSavedLoginServesItsOwnUserOnly) {
    LoginFixture f;
    ASSERT_TRUE(f.store.save(u"änn", u"sävéd pw"));

    auto result = f.resolve({});
    ASSERT_TRUE(result.credentials);
    EXPECT_EQ(result.credentials->userName, "änn");
    EXPECT_EQ(result.credentials->password, "sävéd pw");
    EXPECT_TRUE(f.asked.empty());

    result = f.resolve({.userName = "bob"});
    ASSERT_TRUE(result.credentials);
    EXPECT_EQ(result.credentials->userName, "bob");
    EXPECT_EQ(result.credentials->password, "typed pw");
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0].prompt, "Password for bob: ");
    EXPECT_FALSE(f.asked[0].echo);

    result = f.resolve({.passwordFromStdin = true});
    ASSERT_TRUE(result.credentials);
    EXPECT_EQ(result.credentials->userName, "änn");
    EXPECT_EQ(result.credentials->password, "stdin pw");
}

TEST(CliLogin, WithNothingSavedTheTerminalIsAskedAndItsAbsenceIsAnError) {
    LoginFixture f;
    auto result = f.resolve({});
    ASSERT_TRUE(result.credentials);
    EXPECT_EQ(result.credentials->userName, "typed pw");
    ASSERT_EQ(f.asked.size(), 2u);
    EXPECT_EQ(f.asked[0].prompt, "User name: ");
    EXPECT_TRUE(f.asked[0].echo);

    f.typed.reset();
    result = f.resolve({});
    EXPECT_FALSE(result.credentials);
    EXPECT_EQ(result.error, "no user name: give --user NAME");
    result = f.resolve({.userName = "ann"});
    EXPECT_FALSE(result.credentials);
    EXPECT_NE(result.error.find("use --password-stdin"), std::string::npos);

    f.stdinLine.reset();
    result = f.resolve({.userName = "ann", .passwordFromStdin = true});
    EXPECT_EQ(result.error, "no password on standard input");

    f.stdinLine = std::string(MaxPasswordBytes, 'p');
    result = f.resolve({.userName = "ann", .passwordFromStdin = true});
    ASSERT_TRUE(result.credentials);
    EXPECT_EQ(result.credentials->password.size(), MaxPasswordBytes);
    f.stdinLine->push_back('q');
    result = f.resolve({.userName = "ann", .passwordFromStdin = true});
    EXPECT_FALSE(result.credentials);
    EXPECT_EQ(result.error,
              "the password on standard input is longer than 4096 bytes; nothing was sent");
}

// A saved login that someone else could have written is not used, and the
// user is told why: the name and password are then asked for.
TEST(CliLogin, ASavedLoginOthersMayChangeIsIgnoredWithAWarning) {
    LoginFixture f;
    ASSERT_TRUE(f.store.save(u"intruder", u"their pw"));
    ASSERT_EQ(::chmod(f.store.filePath().c_str(), 0666), 0);

    auto result = f.resolve({});
    ASSERT_TRUE(result.credentials);
    EXPECT_EQ(result.credentials->userName, "typed pw");
    EXPECT_EQ(result.credentials->password, "typed pw");
    EXPECT_EQ(result.warning, "ignoring the saved login in " + f.store.filePath().string() +
                                  ": other users may change it");

    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(f.store.filePath().c_str(), 0644), 0);
        ASSERT_EQ(::chown(f.store.filePath().c_str(), 4242, 4242), 0);
        result = f.resolve({.userName = "intruder"});
        ASSERT_TRUE(result.credentials);
        EXPECT_EQ(result.credentials->password, "typed pw");
        EXPECT_EQ(result.warning, "ignoring the saved login in " + f.store.filePath().string() +
                                      ": it belongs to another user");
    }

    // Given user name and password, the store is not read, and nothing is said.
    result = f.resolve({.userName = "ann", .passwordFromStdin = true});
    EXPECT_EQ(result.warning, "");
}

// Whatever stands where the saved login should be, the run goes on at once
// and says what it passed over: a file that is not a regular one is not read,
// from one that is, what is past the bounds is not taken.
TEST(CliLogin, WhatTheSavedLoginPassesOverIsSaid) {
    const std::string good = "[General]\nu=ann\np=ann pw\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> make;
        std::string said; // after "PATH"
        bool saved;       // the saved login serves
    };
    const auto write = [](std::string bytes) {
        return [bytes = std::move(bytes)](const std::string& file) {
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            std::ofstream(file, std::ios::binary) << bytes;
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        };
    };
    const auto prepare = [](const std::string& file) {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    };
    const Case cases[] = {
        {"FIFO",
         [&](const std::string& file) {
             prepare(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
         },
         ": it is not a regular file", false},
        {"/dev/zero through a link",
         [&](const std::string& file) {
             prepare(file);
             std::filesystem::create_symlink("/dev/zero", file);
         },
         ": it is not a regular file", false},
        {"folder", [](const std::string& file) { std::filesystem::create_directories(file); },
         ": it is not a regular file", false},
        {"1 GiB sparse file",
         [&](const std::string& file) {
             write("")(file);
             ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 30), 0);
         },
         ": only its first 16 MiB were read, and a line longer than 64 KiB was skipped", false},
        {"10 MB junk line first", write(Junk(10'000'000) + "\n" + good),
         ": a line longer than 64 KiB was skipped", true},
        {"user name of 260 characters", write(good + "u=" + std::string(260, 'n') + "\n"),
         ": a value longer than 259 characters was ignored", false},
        {"password of 260 characters", write(good + "p=" + std::string(260, 'p') + "\n"),
         ": a value longer than 259 characters was ignored", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginFixture f;
        c.make(f.store.filePath().string());
        const LoginResult result = f.resolve({.userName = "ann"});
        ASSERT_TRUE(result.credentials);
        EXPECT_EQ(result.credentials->password, c.saved ? "ann pw" : "typed pw");
        const std::string file = f.store.filePath().string();
        EXPECT_EQ(result.warning, c.said.empty() ? ""
                                  : c.said.starts_with(": it")
                                      ? "ignoring the saved login in " + file + c.said
                                      : "the saved login in " + file + c.said);
    }
}

} // namespace
} // namespace trelvo::cli

// Where trelvo-upload takes the login from, with a real saved login in a
// temporary folder and no QCoreApplication, as the command-line program runs.

#include "cli/Login.h"

#include "login/LoginStore.h"
#include "tests/support/LoopbackServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::cli {
namespace {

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

} // namespace
} // namespace trelvo::cli

// A whole upload with a known password, from the command-line uploader to the
// stand-in service: the password may travel on the wire and rest sealed in
// the saved login, and must show up nowhere else: not on the uploader's
// command line or in its environment, not on its standard output or error,
// not in the service's log, and in no file left on disk in the clear.

#include "login/LoginStore.h"
#include "standin/StandinService.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningStandin.h"

#include <QByteArray>
#include <QSettings>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace trelvo {
namespace {

namespace fs = std::filesystem;

const std::string User = "secret-test-user";
// Not ASCII only, so that its wide form differs from its 8-bit one.
const std::u32string PasswordText = U"Pw-4f9a-\u00DCbergeheim-\u20AC";

std::string Utf8(const std::u32string& text) {
    std::string bytes;
    for (const char32_t c : text) {
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

// UTF-16LE, the form the saved login seals.
std::string Wide(const std::u32string& text) {
    std::string bytes;
    for (const char32_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

const std::string Password = Utf8(PasswordText);

std::string ReadAll(const fs::path& file) {
    std::ostringstream bytes;
    bytes << std::ifstream(file, std::ios::binary).rdbuf();
    return bytes.str();
}

void ExpectNoSecret(const std::string& text, const std::string& where) {
    // Whole in either form, or its start, as an escaped or cut copy would show.
    const std::u32string start = PasswordText.substr(0, 8);
    for (const auto& form : {Password, Wide(PasswordText), Utf8(start), Wide(start)}) {
        EXPECT_EQ(text.find(form), std::string::npos) << "the password shows in " << where;
    }
}

std::string ProcFile(pid_t pid, const char* name) {
    return ReadAll(fs::path("/proc") / std::to_string(pid) / name);
}

TEST(Secrets, APasswordTravelsOnlyOnTheWireAndSealedInTheStore) {
    const test::TempDir dir;
    const fs::path root = dir.path();
    const std::string picture(200'000, 'p');
    const std::string file = dir.write("Holiday.JPG", picture);
    std::mutex logMutex;
    std::string log;
    {
        test::RunningStandin service([&](standin::StandinSettings& settings) {
            settings.store = root / "store";
            settings.logger = [&](const std::string& line) {
                const std::lock_guard lock(logMutex);
                log += line + "\n";
            };
        });
        service.addAccount(User, Password);
        test::ChildProcess uploader(TRELVO_UPLOAD_BINARY,
                                    {"--user", User, "--password-stdin", file},
                                    {{"TRELVO_UPLOAD_SERVER", service.endpoint()},
                                     {"HOME", (root / "home").string()},
                                     {"XDG_CONFIG_HOME", (root / "home" / ".config").string()}});
        // Waiting for its password, and once it has it: neither its command
        // line nor its environment carries it.
        ExpectNoSecret(ProcFile(uploader.pid(), "cmdline"), "the command line");
        ExpectNoSecret(ProcFile(uploader.pid(), "environ"), "the environment");
        uploader.write(Password + "\n");
        uploader.closeInput();
        ExpectNoSecret(ProcFile(uploader.pid(), "cmdline"), "the command line");
        const test::ChildResult result = uploader.finish();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        ExpectNoSecret(result.out, "standard output");
        ExpectNoSecret(result.err, "standard error");
    }
    ExpectNoSecret(log, "the service's log");
    EXPECT_NE(log.find("stored " + User + "/holiday.jpg"), std::string::npos) << log;

    // It did cross the wire: the service checked it and kept the picture.
    EXPECT_EQ(ReadAll(root / "store" / User / "holiday.jpg"), picture);

    // The saved login: sealed in its file, and only there.
    const fs::path machineId = dir.write("machine-id", "0123456789abcdef0123456789abcdef\n");
    const LoginStore store(root / "xdg", machineId);
    SaveLogin(QString::fromStdString(User).toStdU16String(),
              QString::fromUtf8(Password.c_str()).toStdU16String(), store);
    EXPECT_EQ(Utf8Of(store.load().password), Password);
    const QSettings settings(QString::fromStdString(store.filePath().string()),
                             QSettings::IniFormat);
    for (const auto& key : settings.allKeys()) {
        ExpectNoSecret(settings.value(key).toString().toStdString(),
                       "the settings value " + key.toStdString());
        ExpectNoSecret(settings.value(key).toByteArray().toStdString(),
                       "the settings value " + key.toStdString());
    }

    // No file anywhere in the run's folders holds it in the clear.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            ExpectNoSecret(ReadAll(entry.path()), entry.path().string());
            ++files;
        }
    }
    EXPECT_GE(files, 3u); // the picture, its stored copy, the accounts file
    EXPECT_NE(ReadAll(root / "store.accounts").find(User + ":$argon2"), std::string::npos);
}

} // namespace
} // namespace trelvo

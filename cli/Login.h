#pragma once
// Where trelvo-upload takes the login from: the options, the saved login,
// standard input or the terminal, in that order of preference.

#include "cli/CommandLine.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo {
class LoginStore;
}

namespace trelvo::cli {

// The longest password taken from standard input. Longer ones are refused:
// an endless input must not be read into memory without end.
inline constexpr std::size_t MaxPasswordBytes = 4096;

struct Credentials {
    std::string userName;
    std::string password;
};

// The saved login, or why one that is there was not trusted.
struct SavedCredentials {
    Credentials login; // empty values when nothing is saved, or it was ignored
    std::string warning;
};

struct LoginSources {
    std::function<SavedCredentials()> saved;
    std::function<std::optional<std::string>(std::string_view prompt, bool echo)> ask;
    std::function<std::optional<std::string>()> readStdin;
};

struct LoginResult {
    std::optional<Credentials> credentials;
    std::string error;
    std::string warning; // a saved login was there but ignored
};

// The user name: --user, else the saved one, else asked. The password: from
// standard input with --password-stdin, else the saved one when it belongs to
// that user, else asked without echo.
LoginResult ResolveLogin(const CommandLine& options, const LoginSources& sources);

// This machine's saved login, where TrelvoUI keeps it (see SettingsFolderVariable).
SavedCredentials LoadMachineLogin();

// The login saved in `store`, in UTF-8; none, with a warning, when its file
// is not to be trusted.
SavedCredentials LoadSavedCredentials(const LoginStore& store);

// The sources of a real run: the machine's saved login, the controlling
// terminal and this process's standard input.
LoginSources SystemLoginSources();

} // namespace trelvo::cli

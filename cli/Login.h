#pragma once
// Where trelvo-upload takes the login from: the options, the saved login,
// standard input or the terminal, in that order of preference.

#include "cli/CommandLine.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#ifdef TRELVO_HAVE_SAVED_LOGIN
namespace trelvo {
class LoginStore;
}
#endif

namespace trelvo::cli {

struct Credentials {
    std::string userName;
    std::string password;
};

struct LoginSources {
    std::function<Credentials()> saved; // empty values when nothing is saved
    std::function<std::optional<std::string>(std::string_view prompt, bool echo)> ask;
    std::function<std::optional<std::string>()> readStdin;
};

struct LoginResult {
    std::optional<Credentials> credentials;
    std::string error;
};

// The user name: --user, else the saved one, else asked. The password: from
// standard input with --password-stdin, else the saved one when it belongs to
// that user, else asked without echo.
LoginResult ResolveLogin(const CommandLine& options, const LoginSources& sources);

// This machine's saved login; empty when built without it.
Credentials LoadMachineLogin();

#ifdef TRELVO_HAVE_SAVED_LOGIN
// The login saved in `store`, in UTF-8.
Credentials LoadSavedCredentials(const LoginStore& store);
#endif

// The sources of a real run: the machine's saved login, the controlling
// terminal and this process's standard input.
LoginSources SystemLoginSources();

} // namespace trelvo::cli

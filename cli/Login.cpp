#include "cli/Login.h"

#include "cli/Terminal.h"

#ifdef TRELVO_HAVE_SAVED_LOGIN
#include "login/LoginStore.h"
#endif

namespace trelvo::cli {

LoginResult ResolveLogin(const CommandLine& options, const LoginSources& sources) {
    LoginResult result;
    // The saved login is read only when it may serve.
    const bool needSaved = !options.userName || !options.passwordFromStdin;
    const Credentials saved = needSaved && sources.saved ? sources.saved() : Credentials{};

    Credentials login;
    if (options.userName) {
        login.userName = *options.userName;
    } else if (!saved.userName.empty()) {
        login.userName = saved.userName;
    } else if (auto asked = sources.ask("User name: ", true); asked && !asked->empty()) {
        login.userName = std::move(*asked);
    } else {
        result.error = "no user name: give --user NAME";
        return result;
    }

    if (options.passwordFromStdin) {
        auto line = sources.readStdin();
        if (!line) {
            result.error = "no password on standard input";
            return result;
        }
        login.password = std::move(*line);
    } else if (!saved.password.empty() && saved.userName == login.userName) {
        login.password = saved.password;
    } else if (auto asked = sources.ask("Password for " + login.userName + ": ", false)) {
        login.password = std::move(*asked);
    } else {
        result.error = "no password: none saved for " + login.userName +
                       " and none typed; use --password-stdin or a terminal";
        return result;
    }
    result.credentials = std::move(login);
    return result;
}

#ifdef TRELVO_HAVE_SAVED_LOGIN
Credentials LoadSavedCredentials(const LoginStore& store) {
    const SavedLogin saved = LoadSavedLogin(store);
    return {Utf8Of(saved.userName), Utf8Of(saved.password)};
}
#endif

Credentials LoadMachineLogin() {
#ifdef TRELVO_HAVE_SAVED_LOGIN
    return LoadSavedCredentials(LoginStore());
#else
    return {};
#endif
}

LoginSources SystemLoginSources() {
    return {LoadMachineLogin, AskTerminal, ReadLineFromStdin};
}

} // namespace trelvo::cli

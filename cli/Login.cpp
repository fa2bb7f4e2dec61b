#include "cli/Login.h"

#include "cli/Terminal.h"
#include "login/LoginStore.h"

namespace trelvo::cli {

LoginResult ResolveLogin(const CommandLine& options, const LoginSources& sources) {
    LoginResult result;
    // The saved login is read only when it may serve.
    const bool needSaved = !options.userName || !options.passwordFromStdin;
    const SavedCredentials stored =
        needSaved && sources.saved ? sources.saved() : SavedCredentials{};
    const Credentials& saved = stored.login;
    result.warning = stored.warning;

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
        if (line->size() > MaxPasswordBytes) {
            result.error = "the password on standard input is longer than " +
                           std::to_string(MaxPasswordBytes) + " bytes; nothing was sent";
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

SavedCredentials LoadSavedCredentials(const LoginStore& store) {
    const std::string path = store.filePath().string();
    const std::string ignoring = "ignoring the saved login in " + path;
    const LoginStore::Reading reading = store.read();
    switch (reading.trust) {
    case LoginStore::Trust::Trusted:
        break;
    case LoginStore::Trust::OtherOwner:
        return {{}, ignoring + ": it belongs to another user"};
    case LoginStore::Trust::WritableByOthers:
        return {{}, ignoring + ": other users may change it"};
    case LoginStore::Trust::NotRegularFile:
        return {{}, ignoring + ": it is not a regular file"};
    }
    std::string passedOver;
    const auto pass = [&passedOver](const std::string& what) {
        passedOver.append(passedOver.empty() ? "" : ", and ").append(what);
    };
    if (reading.cutShort) {
        pass("only its first " + std::to_string(MaxStoreFileBytes / (std::size_t{1024} * 1024)) +
             " MiB were read");
    }
    if (reading.skippedLongLine) {
        pass("a line longer than " + std::to_string(MaxStoreLineBytes / 1024) + " KiB was skipped");
    }
    if (reading.skippedLongValue) {
        pass("a value longer than " + std::to_string(MaxLoginUnits) + " characters was ignored");
    }
    return {{Utf8Of(reading.login.userName), Utf8Of(reading.login.password)},
            passedOver.empty() ? std::string() : "the saved login in " + path + ": " + passedOver};
}

SavedCredentials LoadMachineLogin() {
    return LoadSavedCredentials(LoginStore::fromEnvironment());
}

LoginSources SystemLoginSources() {
    return {LoadMachineLogin, AskTerminal, [] { return ReadLineFromStdin(MaxPasswordBytes); }};
}

} // namespace trelvo::cli

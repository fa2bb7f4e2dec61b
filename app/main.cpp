#include "app/CTrelvoUIApp.h"
#include "app/Startup.h"
#include "common/StandardStreams.h"
#include "dialog/CommandLine.h"
#include "dialog/DesktopIdentity.h"

#include <QGuiApplication>
#include <cstdio>
#include <optional>

int main(int argc, char** argv) {
    using namespace trelvo;
    KeepStandardStreamsOpen();
    // Before anything that needs a display, so that --help works from any shell.
    const StartRequest request = ParseStartCommandLine(argc, argv);
    switch (request.kind) {
    case StartRequest::Kind::ShowHelp:
        static_cast<void>(std::fputs(UsageText().c_str(), stdout));
        return 0;
    case StartRequest::Kind::ShowVersion:
        static_cast<void>(std::fputs(VersionText().c_str(), stdout));
        return 0;
    case StartRequest::Kind::Refused:
        static_cast<void>(std::fputs(UsageErrorText(request.error).c_str(), stderr));
        return UsageExitStatus;
    case StartRequest::Kind::OpenDialog:
        break;
    }
    // Qt would pick the X11 platform and abort on it; saying so needs no Qt.
    if (!DisplayNamed()) {
        static_cast<void>(std::fputs(NoDisplayText().c_str(), stderr));
        return NoDisplayExitStatus;
    }
    const LoginStore loginStore = LoginStore::fromEnvironment();

    // Before the first window: on Wayland it becomes the window's app id, by
    // which the desktop finds the launcher and the icon.
    QGuiApplication::setDesktopFileName(QLatin1String(DesktopAppId));
    std::optional<CTrelvoUIApp> app;
    {
        const PlatformStartGuard guard;
        app.emplace(argc, argv, request.files);
    }
    return app->InitInstance(loginStore);
}

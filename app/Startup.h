#pragma once
// What TrelvoUI settles before its window exists: its help and version,
// whether there is a display to open the dialog on, and where the saved
// login lives. Nothing here needs a display, so it all works from a shell.

#include "login/LoginStore.h"

#include <QtGlobal>
#include <string>
#include <string_view>

namespace trelvo {

// The program ends with this status when it cannot show its dialog.
inline constexpr int NoDisplayExitStatus = 1;
// ... and with this one for an option it does not know.
inline constexpr int UsageExitStatus = 2;

// The text of --help, and of --version.
std::string UsageText();
std::string VersionText();

// The one line that refuses a command line, from ParseStartCommandLine's error.
std::string UsageErrorText(std::string_view error);

// Whether the environment names anything Qt could show a window on: a
// platform of its own choice (QT_QPA_PLATFORM), an X display or a Wayland one.
bool DisplayNamed();

// Two lines for standard error: that the dialog cannot be shown, why, as far
// as the environment tells, and that trelvo-upload needs no display.
std::string NoDisplayText();

// While it lives, Qt's messages are held back, and a fatal one, which Qt gives
// when it cannot start its platform (a display that cannot be opened, a
// platform plugin that will not load), ends the program with NoDisplayText
// and NoDisplayExitStatus instead of an abort and Qt's advice to reinstall.
// When it ends, the held messages go out as they would have. One at a time,
// around the application object's construction.
class PlatformStartGuard {
public:
    PlatformStartGuard();
    ~PlatformStartGuard();
    PlatformStartGuard(const PlatformStartGuard&) = delete;
    PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;

private:
    QtMessageHandler m_previous;
};

} // namespace trelvo

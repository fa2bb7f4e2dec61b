/*
 * Builds the texts the program prints before its window exists, and holds Qt's messages while the
 * platform starts. The guard's constructor installs HoldMessage as Qt's handler, which queues
 * ordinary messages in one process-wide list and ends the process on a fatal one. The guard's
 * destructor puts the earlier handler back and replays the list in order. NoDisplayText reads the
 * environment afresh at each call, so it serves both a check made before Qt starts and the fatal
 * path inside the handler.
 */
#include "app/Startup.h"

#include "common/Text.h"
#include "upload/UploadHost.h"

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace trelvo {
namespace {

// A variable that is set but empty counts as unset, as for every variable
// the program reads.
std::string_view Variable(const char* name) {
    const char* value = std::getenv(name);
    // A string_view must not be built from a null pointer, so an unset variable becomes an empty
    // view. The view points into the environment itself and holds only until that variable is
    // changed.
    return value == nullptr ? std::string_view{} : std::string_view(value);
}

// A message Qt gave while the platform started, kept whole for later.
struct HeldMessage {
    QtMsgType type;
    // Owned copies, because the pointers in Qt's log context are only borrowed for the duration of
    // the handler call.
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

// The mutex guards the list, since Qt calls the handler on whichever thread logs.
struct HeldMessages {
    std::mutex mutex;
    std::vector<HeldMessage> messages;
};

// Qt's handler is a plain function pointer and can carry no state, so the handler and the guard
// meet in this one object, created on first use.
HeldMessages& Held() {
    static HeldMessages held;
    return held;
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        // Still inside QApplication's constructor: nothing may be unwound,
        // and Qt's own lines (the plugin list, the advice to reinstall) only
        // mislead someone who merely has no display.
        static_cast<void>(std::fputs(NoDisplayText().c_str(), stderr));
        // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output
        // has to be pushed out here.
        static_cast<void>(std::fflush(stdout));
        static_cast<void>(std::fflush(stderr));
        std::_Exit(NoDisplayExitStatus);
    }
    const std::scoped_lock lock(Held().mutex);
    Held().messages.push_back(
        {type, context.file, context.line, context.function, context.category, text});
}

} // namespace

std::string UsageText() {
    std::string text = R"(Usage: TrelvoUI [--] [FILE]...
Upload pictures to your Trelvo account. A dialog lists the FILEs, asks for the
account's user name and password (filled in from the saved login) and sends the
files one after another, with a progress bar and a status line. Started
without files, Upload first opens a file chooser.

Options:
  -h, --help     show this help and exit
  -V, --version  show the version and exit
  --             end the options: every later argument is a file, also one
                 that begins with '-'

Environment:
  )";
    text.append(UploadServerVariable);
    text.append(R"(=HOST:PORT
                 send to this server (http://HOST:PORT/ is taken too) instead
                 of the Trelvo service; any other value is refused
  )");
    text.append(SettingsFolderVariable);
    text.append(R"(=DIR
                 keep the saved login in DIR/Software/ZQ.conf instead of
                 /etc/xdg/Software/ZQ.conf; empty means the latter
  http_proxy, all_proxy, ALL_PROXY
                 the HTTP proxy, the first one set counting; an empty one
                 means none. HTTP_PROXY is not read
  no_proxy, NO_PROXY
                 comma-separated servers reached directly
  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
                 where the dialog opens; without a display, upload with
                 trelvo-upload

See man TrelvoUI for the whole of it.
)");
    return text;
}

std::string VersionText() {
    return "TrelvoUI " TRELVO_VERSION "\n";
}

std::string UsageErrorText(std::string_view error) {
    return "TrelvoUI: " + Printable(error) + "; see TrelvoUI --help\n";
}

bool DisplayNamed() {
    return !Variable("QT_QPA_PLATFORM").empty() || !Variable("DISPLAY").empty() ||
           !Variable("WAYLAND_DISPLAY").empty();
}

std::string NoDisplayText() {
    std::string text = "TrelvoUI: ";
    // Tested first: a platform named here is blamed even when DISPLAY is set as well.
    if (const std::string_view platform = Variable("QT_QPA_PLATFORM"); !platform.empty()) {
        text.append("Qt's platform \"")
            .append(Printable(platform))
            .append("\" (QT_QPA_PLATFORM) could not be started, so the upload dialog cannot be "
                    "shown.\n");
    } else if (!DisplayNamed()) {
        text.append("there is no display to show the upload dialog on (neither DISPLAY nor "
                    "WAYLAND_DISPLAY is set).\n");
    } else {
        // With DISPLAY=:0 and WAYLAND_DISPLAY=wayland-0 this becomes "DISPLAY=:0,
        // WAYLAND_DISPLAY=wayland-0"; an empty variable is left out along with its comma.
        std::string named;
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            if (const std::string_view value = Variable(name); !value.empty()) {
                named.append(named.empty() ? "" : ", ")
                    .append(name)
                    .append("=")
                    .append(Printable(value));
            }
        }
        text.append("the display could not be opened (")
            .append(named)
            .append("), so the upload dialog cannot be shown.\n");
    }
    text.append("To upload without a display, use trelvo-upload (see man trelvo-upload).\n");
    return text;
}

PlatformStartGuard::PlatformStartGuard()
    : m_previous(qInstallMessageHandler(HoldMessage)) {}

PlatformStartGuard::~PlatformStartGuard() {
    // Restored before the replay, so that a message logged during it goes straight out instead of
    // into the list.
    qInstallMessageHandler(m_previous);
    std::vector<HeldMessage> messages;
    {
        const std::scoped_lock lock(Held().mutex);
        // Swapping empties the shared list under the lock and lets the replay run without it, so a
        // slow handler blocks no one.
        messages.swap(Held().messages);
    }
    for (const HeldMessage& message : messages) {
        // The context only points into the message's arrays, which outlive the calls below.
        const QMessageLogContext context(message.file.constData(), message.line,
                                         message.function.constData(),
                                         message.category.constData());
        if (m_previous != nullptr) {
            m_previous(message.type, context, message.text);
        } else {
            const QString line = qFormatLogMessage(message.type, context, message.text);
            static_cast<void>(std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()));
        }
    }
}

} // namespace trelvo

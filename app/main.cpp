#include "app/CTrelvoUIApp.h"
#include "dialog/DesktopIdentity.h"

#include <QGuiApplication>

int main(int argc, char** argv) {
    // Before the first window: on Wayland it becomes the window's app id, by
    // which the desktop finds the launcher and the icon.
    QGuiApplication::setDesktopFileName(QLatin1String(trelvo::DesktopAppId));
    trelvo::CTrelvoUIApp app(argc, argv);
    return app.InitInstance();
}

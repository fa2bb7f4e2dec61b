#pragma once
// The application object: it runs the upload dialog as the program's only
// window, and the program ends when the dialog closes.

#include "dialogmodel/DialogController.h"
#include "login/LoginStore.h"
#include "upload/UploadHost.h"

#include <QApplication>
#include <filesystem>
#include <vector>

namespace trelvo {

class CTrelvoUIApp : public QApplication {
    Q_OBJECT

public:
    // `filePaths` are the files the command line names (ParseStartCommandLine
    // reads it before there is an application). Qt is given the program's
    // path alone, so no argument can change the program (Qt's own settings
    // stay reachable through its environment variables). `argv` must outlive
    // the object, as for any QApplication.
    CTrelvoUIApp(int& argc, char** argv, std::vector<std::filesystem::path> filePaths);

    // Shows the dialog modally with the command line's files and returns the
    // exit status once it has closed: 0, however the dialog ended. A setting
    // that names no usable server is refused before the dialog opens, with
    // UnusableServerExitStatus.
    int InitInstance(const LoginStore& loginStore = LoginStore(),
                     const EndpointSetting& server = UploadServerSetting());

    const std::vector<std::filesystem::path>& filePaths() const { return m_filePaths; }

private:
    std::vector<std::filesystem::path> m_filePaths;
};

// Tells the user why the program will not start: on stderr, and in a message
// box when there is a screen to show it on.
void RefuseUnusableServer(const EndpointSetting& server);

} // namespace trelvo

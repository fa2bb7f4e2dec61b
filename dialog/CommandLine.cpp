#include "CommandLine.h"

#ifdef _WIN32
#include <QCoreApplication>
#include <QStringList>
#endif

#include <span>

namespace trelvo {

std::vector<std::filesystem::path> CommandLineFilePaths(int argc, char** argv) {
    std::vector<std::filesystem::path> paths;
#ifdef _WIN32
    static_cast<void>(argc);
    static_cast<void>(argv);
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        paths.emplace_back(arguments[i].toStdWString());
    }
#else
    if (argc <= 1 || argv == nullptr) {
        return paths;
    }
    for (const char* argument : std::span(argv, static_cast<std::size_t>(argc)).subspan(1)) {
        paths.emplace_back(argument != nullptr ? argument : "");
    }
#endif
    return paths;
}

} // namespace trelvo

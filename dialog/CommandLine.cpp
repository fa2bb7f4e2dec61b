/*
 * Turns the process's arguments into paths, from the system's wide command line on Windows and
 * from `argv` elsewhere.
 */
#include "dialog/CommandLine.h"

#ifdef _WIN32
#include <memory>
#include <shellapi.h>
#include <windows.h>
#endif

#include <span>

namespace trelvo {

std::vector<std::filesystem::path> CommandLineFilePaths(int argc, char** argv) {
    std::vector<std::filesystem::path> paths;
#ifdef _WIN32
    static_cast<void>(argc);
    static_cast<void>(argv);
    int count = 0;
    // The system allocates this array as one block, which LocalFree releases on every return.
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> arguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
    if (!arguments) {
        return paths;
    }
    for (int i = 1; i < count; ++i) {
        paths.emplace_back(arguments.get()[i]);
    }
#else
    // An `argc` of 0 must stop here, as subspan(1) of an empty span is undefined.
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

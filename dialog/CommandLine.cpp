#include "dialog/CommandLine.h"

#include <span>

namespace trelvo {

std::vector<std::filesystem::path> CommandLineFilePaths(int argc, char** argv) {
    std::vector<std::filesystem::path> paths;
    if (argc <= 1 || argv == nullptr) {
        return paths;
    }
    for (const char* argument : std::span(argv, static_cast<std::size_t>(argc)).subspan(1)) {
        paths.emplace_back(argument != nullptr ? argument : "");
    }
    return paths;
}

} // namespace trelvo

/*
 * Puts each path of a list through WhyNotSendable and keeps those that give a reason, in list
 * order, then words each problem for the user with its path made printable.
 */
#include "cli/FileCheck.h"

#include "cli/ConsoleView.h"
#include "common/Text.h"
#include "upload/SendableFile.h"

namespace trelvo::cli {

std::vector<FileProblem> UnsendableFiles(std::span<const std::filesystem::path> files) {
    std::vector<FileProblem> problems;
    for (const auto& path : files) {
        if (const auto reason = WhyNotSendable(path)) {
            problems.push_back({path, *reason});
        }
    }
    return problems;
}

std::string Describe(const FileProblem& problem) {
    return "cannot send " + Printable(problem.path.string()) + ": " +
           std::string(to_string(problem.reason));
}

} // namespace trelvo::cli

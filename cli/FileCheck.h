#pragma once
// trelvo-upload looks at every file before it sends any: a script with one
// wrong name must not upload the files before it, which a rerun would then
// store a second time.

#include "upload/TransferOutcome.h"

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace trelvo::cli {

struct FileProblem {
    std::filesystem::path path;
    FileOutcome reason;
};

// Each file that cannot be opened for sending now, in the order given. A file
// may still change or break later, while it is sent; that fails on its own.
std::vector<FileProblem> UnsendableFiles(std::span<const std::filesystem::path> files);

// "cannot send PATH: REASON", the path made printable.
std::string Describe(const FileProblem& problem);

} // namespace trelvo::cli

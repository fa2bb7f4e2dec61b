#pragma once
// The files read before the first window or request: opened so that nothing
// put in their place can keep the program waiting, and read with a bound on
// memory whatever their size.

#include "upload/platform/UniqueFd.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/stat.h>

namespace trelvo {

// A file opened for reading, links followed, and what fstat said of the very
// file that was opened.
struct StartFile {
    UniqueFd fd;
    struct stat info {};
    int error = 0; // errno of a failed open; then fd is not valid

    bool isRegular() const { return fd && S_ISREG(info.st_mode); }
};

// Never waits: a FIFO without a writer opens at once, and no terminal becomes
// the controlling one. A socket cannot be opened at all (ENXIO).
StartFile OpenStartFile(const std::filesystem::path& path);

struct LineLimits {
    std::size_t total = 0;   // bytes read at most
    std::size_t longest = 0; // a longer line is passed over
};

// What ReadLines came across beside the lines it handed on.
struct LinesRead {
    std::size_t overlong = 0; // lines passed over for their length
    bool cutShort = false;    // the file went on beyond `total`
    bool failed = false;      // a read failed (or would have waited)
};

// Each line of the file up to `limits.total` bytes that is not empty, in
// the order they stand, without what ended it ('\n', '\r' or both). A file
// that changes meanwhile is read as far as it goes: only the bound is
// certain.
LinesRead ReadLines(int fd, const LineLimits& limits,
                    const std::function<void(std::string_view line)>& take);

} // namespace trelvo

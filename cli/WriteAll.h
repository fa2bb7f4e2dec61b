#pragma once
// Every byte to a descriptor, through interrupted and partial writes: a
// prompt and a journal line are written whole or not at all.

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace trelvo::cli {

inline bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace trelvo::cli

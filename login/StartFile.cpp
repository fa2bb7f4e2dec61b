#include "login/StartFile.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace trelvo {

StartFile OpenStartFile(const std::filesystem::path& path) {
    StartFile file;
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.fd) {
        file.error = errno;
    } else if (::fstat(file.fd.get(), &file.info) != 0) {
        file.error = errno;
        file.fd.reset();
    }
    return file;
}

LinesRead ReadLines(int fd, const LineLimits& limits,
                    const std::function<void(std::string_view line)>& take) {
    LinesRead result;
    std::string line;
    bool overlong = false;
    const auto endLine = [&] {
        if (overlong) {
            ++result.overlong;
        } else if (!line.empty()) {
            take(line);
        }
        line.clear();
        overlong = false;
    };
    std::array<char, 16384> buffer{};
    std::size_t total = 0;
    while (total < limits.total) {
        const ssize_t got =
            ::read(fd, buffer.data(), std::min(buffer.size(), limits.total - total));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            result.failed = true;
            return result; // a line cut off by the error says nothing whole
        }
        if (got == 0) {
            endLine(); // the last line may lack its end
            return result;
        }
        total += static_cast<std::size_t>(got);
        std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        while (!piece.empty()) {
            const std::size_t end = piece.find_first_of("\r\n");
            const std::string_view part = piece.substr(0, end);
            if (!overlong && line.size() + part.size() > limits.longest) {
                overlong = true;
                line.clear();
            }
            if (!overlong) {
                line.append(part);
            }
            if (end == std::string_view::npos) {
                break;
            }
            endLine();
            piece.remove_prefix(end + 1);
        }
    }
    // At the bound: a line still open there is cut off, and says nothing whole.
    char probe = 0;
    ssize_t more = 0;
    do {
        more = ::read(fd, &probe, 1);
    } while (more < 0 && errno == EINTR);
    if (more == 0) {
        endLine();
    } else {
        result.failed = more < 0;
        result.cutShort = more > 0;
        result.overlong += overlong ? 1 : 0;
    }
    return result;
}

} // namespace trelvo

#include "cli/Terminal.h"

#include "cli/WriteAll.h"
#include "common/HiddenInput.h"
#include "upload/platform/UniqueFd.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace trelvo::cli {
namespace {

// Reads blocks until a line end, the end of input, or more than `limit`
// bytes of a line: an endless input without a line end is cut off there.
std::optional<std::string> ReadBoundedLine(int fd, std::size_t limit) {
    std::string line;
    bool any = false;
    std::array<char, 4096> block{};
    // A "\r\n" line end may follow a line of `limit` bytes.
    while (line.size() <= limit + 1) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        any = true;
        const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
        if (const auto end = bytes.find('\n'); end != std::string_view::npos) {
            line.append(bytes.substr(0, end));
            if (line.ends_with('\r')) {
                line.pop_back();
            }
            return line;
        }
        line.append(bytes);
    }
    if (!any) {
        return std::nullopt;
    }
    if (line.size() <= limit + 1 && line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

} // namespace

std::optional<std::string> AskTerminal(std::string_view prompt, bool echo) {
    const UniqueFd terminal(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!terminal) {
        return std::nullopt;
    }
    if (echo) {
        return WriteAll(terminal.get(), prompt) ? ReadLine(terminal.get()) : std::nullopt;
    }

    const HiddenInput hidden(terminal.get());
    if (!hidden.active() || !WriteAll(terminal.get(), prompt)) {
        return std::nullopt;
    }
    return ReadLine(terminal.get());
}

std::optional<std::string> ReadLineFromStdin(std::size_t limit) {
    return ReadBoundedLine(STDIN_FILENO, limit);
}

} // namespace trelvo::cli

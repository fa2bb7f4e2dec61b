// A bare sender for the upload benchmark: one upload request with the same
// bytes trelvo-upload sends (header block, body prefix, the file, body suffix)
// to the server TRELVO_UPLOAD_SERVER names, the file going by sendfile calls of
// at most PIECE bytes, then the reply read up to its own framing. Nothing else:
// no delimiter scan, no progress, no abort points. With PIECE 10000 it is the
// loop the dialog's pieces allow at best; with PIECE 0 each call offers all
// that is left, the most one process gets out of the connection.
//
//   trelvo-bench-sendfile PIECE FILE     exit status 0 when the reply accepts it

#include "upload/ReplyReader.h"
#include "upload/UploadHost.h"
#include "upload/UploadRequest.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view UserName = "bench";
constexpr std::string_view Password = "bench-password";
// sendfile moves at most this much in one call, whatever it is offered.
constexpr std::uint64_t LargestSendfile = 0x7ffff000;

class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

int Fail(const char* what) {
    std::perror(what);
    return 1;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

int Connect(const trelvo::UploadEndpoint& endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    if (::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        ::freeaddrinfo(found);
        return -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        static_cast<void>(std::fprintf(stderr, "usage: trelvo-bench-sendfile PIECE FILE\n"));
        return 2;
    }
    const std::uint64_t piece = std::strtoull(argv[1], nullptr, 10);
    const std::filesystem::path path = argv[2];
    const trelvo::EndpointSetting setting = trelvo::UploadServerSetting();
    if (!setting.usable()) {
        static_cast<void>(
            std::fprintf(stderr, "trelvo-bench-sendfile: %s\n", setting.error.c_str()));
        return 2;
    }

    const Descriptor file(::open(argv[2], O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
        return Fail("trelvo-bench-sendfile: file");
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const trelvo::UploadRequest request = trelvo::BuildUploadRequest(
        path, UserName, Password, size,
        {setting.endpoint.authority, std::string(trelvo::DefaultBoundary)});

    const Descriptor connection(Connect(setting.endpoint));
    if (connection.get() < 0) {
        return Fail("trelvo-bench-sendfile: connect");
    }
    if (!SendAll(connection.get(), request.header) ||
        !SendAll(connection.get(), request.bodyPrefix)) {
        return Fail("trelvo-bench-sendfile: send");
    }
    off_t offset = 0;
    for (std::uint64_t sent = 0; sent < size;) {
        const std::uint64_t want =
            std::min({size - sent, piece == 0 ? size : piece, LargestSendfile});
        const ssize_t moved =
            ::sendfile(connection.get(), file.get(), &offset, static_cast<std::size_t>(want));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return Fail("trelvo-bench-sendfile: sendfile");
        }
        sent += static_cast<std::uint64_t>(moved);
    }
    if (!SendAll(connection.get(), request.bodySuffix)) {
        return Fail("trelvo-bench-sendfile: send");
    }

    trelvo::ReplyReader reply;
    std::array<char, 4096> buffer{};
    while (!reply.complete()) {
        const ssize_t got = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        reply.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    return reply.complete() && reply.verdict() == trelvo::ReplyVerdict::Accepted ? 0 : 1;
}

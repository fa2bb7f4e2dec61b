// A loopback HTTP/1.1 sink for the upload benchmark: it reads each request up
// to its Content-Length, discards the body, answers a short 200 and keeps the
// connection open for the next request, as a production server does. A client
// must therefore stop by the reply's framing, not by the server closing.
//
//   trelvo-bench-sink [PORT [ADDRESS]]
//                               prints the port it listens on, then serves;
//                               on 127.0.0.1 unless given an IPv4 address
//                               (bench/run-wan-bench: a network namespace's)
//
// With TRELVO_SINK_LOG naming a file, it appends to it, for each request, the
// wall-clock time (seconds since the epoch) at which the first MiB of its body
// had arrived, or the whole body when it is shorter: how soon a sender starts
// to send.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view Reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t ReadSize = 1 << 20;
constexpr std::size_t LongestHeader = std::size_t{64} * 1024;
constexpr unsigned long long FirstMiB = 1ULL << 20;

std::mutex logMutex;
std::FILE* arrivalLog = nullptr;

void LogArrival() {
    if (arrivalLog == nullptr) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::lock_guard lock(logMutex);
    static_cast<void>(std::fprintf(arrivalLog, "%lld.%06ld\n", static_cast<long long>(now.tv_sec),
                                   now.tv_nsec / 1000));
    static_cast<void>(std::fflush(arrivalLog));
}

// One send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// client that has gone into a false return, where SIGPIPE would end the process and the other
// connections with it.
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

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return lower;
}

// The value of a header in a lower-cased header block, or empty.
std::string HeaderValue(const std::string& header, std::string_view name) {
    // The leading line break ties the match to the start of a header line, so a longer name that
    // ends the same way does not match. The name must be given in lower case.
    const std::string key = "\r\n" + std::string(name) + ":";
    const auto at = header.find(key);
    if (at == std::string::npos) {
        return {};
    }
    auto begin = at + key.size();
    const auto end = header.find("\r\n", begin);
    while (begin < end && header[begin] == ' ') {
        ++begin;
    }
    return header.substr(begin, end - begin);
}

void Serve(int fd) {
    std::vector<char> buffer(ReadSize);
    std::string pending;
    for (;;) {
        // The header block.
        std::size_t headerEnd = std::string::npos;
        while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > LongestHeader) {
                ::close(fd);
                return;
            }
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(got));
        }
        const std::string header = Lower(std::string_view(pending).substr(0, headerEnd + 2));
        const std::string length = HeaderValue(header, "content-length");
        unsigned long long remaining =
            length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
        pending.erase(0, headerEnd + 4);
        if (HeaderValue(header, "expect") == "100-continue" && !SendAll(fd, Continue)) {
            break;
        }

        // The body, discarded.
        const unsigned long long mark = remaining - std::min(remaining, FirstMiB);
        bool logged = false;
        const auto buffered = std::min<unsigned long long>(remaining, pending.size());
        pending.erase(0, static_cast<std::size_t>(buffered));
        remaining -= buffered;
        for (;;) {
            if (!logged && remaining <= mark) {
                LogArrival();
                logged = true;
            }
            if (remaining == 0) {
                break;
            }
            const ssize_t got = ::recv(fd, buffer.data(),
                                       std::min<unsigned long long>(remaining, buffer.size()), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ::close(fd);
                return;
            }
            remaining -= static_cast<unsigned long long>(got);
        }
        if (!SendAll(fd, Reply)) {
            break;
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t size = sizeof address;
    if (argc > 2 && ::inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) {
        static_cast<void>(
            std::fprintf(stderr, "trelvo-bench-sink: not an IPv4 address: %s\n", argv[2]));
        return 2;
    }
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("trelvo-bench-sink");
        return 1;
    }
    if (const char* log = std::getenv("TRELVO_SINK_LOG"); log != nullptr) {
        arrivalLog = std::fopen(log, "a");
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    static_cast<void>(std::fflush(stdout));

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::perror("trelvo-bench-sink: accept");
            return 1;
        }
        std::thread(Serve, fd).detach();
    }
}

/*
 * Carries out one upload's connection and file reads with POSIX calls. A connection attempt hands
 * its winning non-blocking socket to the connection, and sends and receives then try the system
 * call first and sleep in a shared poll wait only when it would block. That wait watches the
 * deadline, the abort flag and, for sends, what the peer says. File bytes go out through sendfile,
 * or through a buffer where the system refuses that. The first sendfile blocks SIGPIPE on the
 * calling thread and close() undoes it, so both must run on the same thread.
 */
#include "upload/platform/AddressInfo.h"
#include "upload/platform/ConnectRace.h"
#include "upload/platform/NameLookup.h"
#include "upload/platform/Platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace trelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a blocked wait looks at the abort flag.
constexpr std::chrono::milliseconds AbortPollInterval{50};

int ToFd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// A negative wait becomes 0, because poll takes a negative timeout as "wait for ever". The upper
// bound, 1 << 30 ms or about twelve days, keeps the cast within an int.
int PollMs(std::chrono::milliseconds wait) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 1 << 30));
}

// Waits for `events`, slicing the wait so that the abort flag is seen promptly.
// With `heard`, what the peer says meanwhile is handed to it as it comes.
IoStatus WaitFor(int fd, short events, Clock::time_point deadline, const AbortSignal* abort,
                 const PeerSpoke* heard = nullptr) {
    // The sends pass a pointer even when their caller gave no callback, so the function behind it
    // is tested for being empty as well.
    const bool listening = heard != nullptr && *heard;
    // The flag is looked at only once a wait has lasted a slice: what the
    // network takes at once still goes out, as it would without the check.
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return IoStatus::TimedOut;
        }
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (abort != nullptr) {
            slice = std::min(slice, AbortPollInterval);
        }
        pollfd entry{fd, static_cast<short>(listening ? events | POLLIN : events), 0};
        // At least 1 ms: with 0.4 ms left the slice is cut to 0, and poll would return at once
        // again and again until the deadline passed.
        const int ready = ::poll(&entry, 1, std::max(1, PollMs(slice)));
        if (ready > 0 && listening && (entry.revents & POLLIN) != 0) {
            if ((*heard)()) {
                return IoStatus::Answered;
            }
            // POLLIN alone says nothing about room to send, so the wait goes on. With POLLIN and
            // POLLOUT together it falls through to Ok and the send resumes.
            if ((entry.revents & (events | POLLERR | POLLHUP)) == 0) {
                continue; // the stall's deadline stands: the peer's words send nothing
            }
        }
        // An error or hang-up also ends the wait as Ok; the caller repeats its send or receive,
        // and that call reports the actual error.
        if (ready > 0) {
            return IoStatus::Ok;
        }
        // A wait cut short by a signal is treated like a slice that ran out: look at the abort
        // flag, then poll again for what is left until the same deadline.
        if (ready < 0 && errno != EINTR) {
            return IoStatus::Failed;
        }
        if (abort != nullptr && abort->load()) {
            return IoStatus::Aborted;
        }
    }
}

sigset_t BrokenPipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

} // namespace

// POSIX sockets need no start-up, so m_started stays false and nothing is ended.
SocketStartup::SocketStartup() = default;
SocketStartup::~SocketStartup() = default;

TcpConnection::~TcpConnection() {
    close();
}

// The hold on SIGPIPE moves along with the socket. The source is left with -1 and no hold, so its
// destructor neither closes the descriptor nor touches the signal mask.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1))
    , m_brokenPipe(std::exchange(other.m_brokenPipe, {})) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // Closing first releases the old socket and settles its own hold on SIGPIPE before both
        // are overwritten.
        close();
        m_socket = std::exchange(other.m_socket, -1);
        m_brokenPipe = std::exchange(other.m_brokenPipe, {});
    }
    return *this;
}

void TcpConnection::close() {
    if (m_socket >= 0) {
        ::close(ToFd(m_socket));
        m_socket = -1;
    }
    if (m_brokenPipe.held) {
        // Let SIGPIPE through again, minus the one our own send raised.
        const sigset_t pipe = BrokenPipeSet();
        // If the thread had SIGPIPE blocked before the first file send, the mask is left as it was
        // found.
        if (!m_brokenPipe.wasBlocked) {
            if (m_brokenPipe.raised) {
                // A zero timeout takes a pending SIGPIPE without waiting for one. This must come
                // before the unblocking, which would otherwise deliver the signal and by default
                // end the process. Only an interrupted call is repeated; finding none pending ends
                // the loop.
                const timespec now{};
                while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
            ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        }
        m_brokenPipe = {};
    }
}

bool TcpConnection::isOpen() const {
    return m_socket >= 0;
}

bool TcpConnection::readable() const {
    if (m_socket < 0) {
        return false;
    }
    pollfd entry{ToFd(m_socket), POLLIN, 0};
    // A timeout of 0 only asks. Errors and hang-ups are reported without being requested, so they
    // count as readable too.
    return ::poll(&entry, 1, 0) > 0;
}

LookupAnswer SystemLookUp(const std::string& host, bool numericOnly) {
    const auto hints = StreamHints<addrinfo>(numericOnly);
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        // Only EAI_AGAIN is marked as temporary; every other failure looks like a name without
        // addresses.
        return {.addresses = {}, .failedForNow = result == EAI_AGAIN};
    }
    // The resolver's list is freed on return, once the answer has been built from it.
    const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
    return {.addresses = AddressesOf(addresses.get())};
}

SystemProxySetting SystemProxy() {
    return {}; // the environment's variables are the proxy setting here
}

namespace {

// The POSIX part of the race between addresses.
struct PosixAttempts {
    std::uint16_t port = 0;
    // Refilled by each wait in the order of `fds`, so entry i, descriptor i and state i belong to
    // the same attempt.
    std::vector<pollfd> entries;

    // On Pending or Connected the open descriptor passes to the caller through `fd`. On Failed
    // there is nothing left to close.
    AttemptState start(const IpAddress& address, int& fd) const {
        sockaddr_storage target{};
        const auto length = ToSocketAddress(address, port, target);
        // The socket stays non-blocking after the connect: the sends and receive count on EAGAIN
        // to reach their bounded wait. SOCK_CLOEXEC keeps it out of programs the process executes.
        fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      IPPROTO_TCP);
        if (fd < 0) {
            return AttemptState::Failed;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target),
                      static_cast<socklen_t>(length)) == 0) {
            return AttemptState::Connected;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect: the handshake is under way
        // and poll will tell when it ends.
        if (errno != EINPROGRESS) {
            ::close(fd);
            return AttemptState::Failed;
        }
        return AttemptState::Pending;
    }

    void wait(std::span<const int> fds, std::chrono::milliseconds slice,
              std::vector<AttemptState>& states) {
        entries.clear();
        for (const int fd : fds) {
            entries.push_back({fd, POLLOUT, 0});
        }
        if (::poll(entries.data(), entries.size(), PollMs(slice)) <= 0) {
            return; // nothing yet, or a signal: the race looks again
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            // POLLOUT means only that the attempt has ended, not that it succeeded. SO_ERROR holds
            // the outcome: 0 for a connection, or for instance ECONNREFUSED, which makes the state
            // Failed.
            const bool connected =
                ::getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0 && (entries[i].revents & (POLLERR | POLLHUP)) == 0;
            states[i] = connected ? AttemptState::Connected : AttemptState::Failed;
        }
    }

    static void close(int fd) { ::close(fd); }
};

} // namespace

IoStatus TcpConnection::connect(const std::string& host, std::uint16_t port,
                                std::chrono::milliseconds timeout, const AbortSignal& abort,
                                std::vector<IpAddress>* tried) {
    // An earlier connection is dropped before the race starts, so after any result but Ok the
    // object is closed.
    close();
    PosixAttempts attempts;
    attempts.port = port;
    int winner = -1;
    const IoStatus raced = ConnectByName(attempts, host, timeout, abort, tried, winner);
    if (raced == IoStatus::Ok) {
        m_socket = winner;
    }
    return raced;
}

IoStatus TcpConnection::sendAll(std::span<const char> bytes, std::chrono::milliseconds stallTimeout,
                                const AbortSignal& abort, const PeerSpoke& heard) {
    if (m_socket < 0) {
        return IoStatus::Failed;
    }
    // The socket is tried before any wait, and a partial send just shortens the span. Each wait
    // gets a fresh deadline, so `stallTimeout` bounds one pause and not the whole send. With 10 s
    // allowed, two pauses of 8 s each are still within it. After a result other than Ok, part of
    // the bytes may already have gone out.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a broken pipe into a plain EPIPE, so this path needs no hold on
        // SIGPIPE.
        const ssize_t sent = ::send(ToFd(m_socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const IoStatus waited =
                WaitFor(ToFd(m_socket), POLLOUT, Clock::now() + stallTimeout, &abort, &heard);
            if (waited != IoStatus::Ok) {
                return waited;
            }
            continue;
        }
        return errno == EPIPE || errno == ECONNRESET ? IoStatus::Reset : IoStatus::Failed;
    }
    return IoStatus::Ok;
}

IoStatus TcpConnection::sendFromFile(InputFile& file, std::uint64_t offset, std::size_t length,
                                     std::chrono::milliseconds stallTimeout,
                                     const AbortSignal& abort, const PeerSpoke& heard) {
    if (m_socket < 0) {
        return IoStatus::Failed;
    }
    // Done once per connection: a second pass would find SIGPIPE blocked by the first and record
    // that as the caller's own setting, and close() would then never unblock it.
    if (!m_brokenPipe.held) {
        const sigset_t pipe = BrokenPipeSet();
        sigset_t old;
        ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
        m_brokenPipe.held = true;
        m_brokenPipe.wasBlocked = sigismember(&old, SIGPIPE) == 1;
    }
    // The system moves `at` past what it sent, and leaves the file's own position alone.
    auto at = static_cast<off_t>(offset);
    while (length > 0) {
        // The system may send less than asked, so `length` is reduced by each result while `at`
        // advances by the same amount.
        const ssize_t sent = ::sendfile(ToFd(m_socket), ToFd(file.m_handle), &at, length);
        if (sent > 0) {
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0) {
            return IoStatus::Failed; // the file ended before its measured size
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const IoStatus waited =
                WaitFor(ToFd(m_socket), POLLOUT, Clock::now() + stallTimeout, &abort, &heard);
            if (waited != IoStatus::Ok) {
                return waited;
            }
            continue;
        }
        // `at` and `length` already reflect what went out, so copying resumes at the right byte.
        // From offset 1000 with 5000 bytes to send, 2000 of them sent, it continues at 3000 with
        // 3000 left.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // A file system that cannot hand its pages over: copy them.
            return sendFileCopying(file, static_cast<std::uint64_t>(at), length, stallTimeout,
                                   abort, heard);
        }
        // sendfile has no MSG_NOSIGNAL, so a broken pipe leaves a blocked SIGPIPE pending; the
        // note tells close() to take it away.
        if (errno == EPIPE) {
            m_brokenPipe.raised = true;
        }
        return errno == EPIPE || errno == ECONNRESET ? IoStatus::Reset : IoStatus::Failed;
    }
    return IoStatus::Ok;
}

IoStatus TcpConnection::sendFileCopying(InputFile& file, std::uint64_t offset, std::size_t length,
                                        std::chrono::milliseconds stallTimeout,
                                        const AbortSignal& abort, const PeerSpoke& heard) {
    // At most 64 KiB at a time: 150000 bytes go as 65536, 65536 and 18928.
    std::vector<char> buffer(std::min<std::size_t>(length, std::size_t{64} * 1024));
    while (length > 0) {
        const auto got =
            file.readAt(offset, std::span<char>(buffer).first(std::min(length, buffer.size())));
        // The end of the file before `length` bytes is a failure, as in sendFromFile, since the
        // promised bytes cannot be delivered.
        if (!got || *got == 0) {
            return IoStatus::Failed;
        }
        const IoStatus status =
            sendAll(std::span<const char>(buffer).first(*got), stallTimeout, abort, heard);
        if (status != IoStatus::Ok) {
            return status;
        }
        // A read may return less than asked, so the position moves by what was read, and only
        // after sendAll has sent all of it.
        offset += *got;
        length -= *got;
    }
    return IoStatus::Ok;
}

IoStatus TcpConnection::receive(std::span<char> buffer, std::size_t& received,
                                std::chrono::milliseconds timeout, const AbortSignal* abort) {
    received = 0;
    if (m_socket < 0) {
        return IoStatus::Failed;
    }
    // One deadline covers the whole call, unlike the sends, which renew theirs at each wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Reading comes before waiting, so bytes already here are returned even with a timeout of
        // 0 or a set abort flag.
        const ssize_t got = ::recv(ToFd(m_socket), buffer.data(), buffer.size(), 0);
        if (got > 0) {
            received = static_cast<std::size_t>(got);
            return IoStatus::Ok;
        }
        // recv also returns 0 for an empty buffer, which would read as Closed, so `buffer` must
        // have room for at least one byte.
        if (got == 0) {
            return IoStatus::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNRESET) {
            return IoStatus::Reset;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return IoStatus::Failed;
        }
        const IoStatus waited = WaitFor(ToFd(m_socket), POLLIN, deadline, abort);
        if (waited != IoStatus::Ok) {
            return waited;
        }
    }
}

namespace {

OpenFault OpenFaultOf(int error) {
    switch (error) {
    case ENOENT:
    // ENOTDIR: a part of the path that should be a folder is something else, so no such file can
    // exist.
    case ENOTDIR:
        return OpenFault::NotFound;
    case ENAMETOOLONG:
        return OpenFault::PathTooLong;
    case EACCES:
    case EPERM:
        return OpenFault::NoPermission;
    case ELOOP:
        return OpenFault::LinkLoop;
    case EISDIR:
        return OpenFault::IsFolder;
    case ENXIO: // a socket, or a device without its driver
    case ENODEV:
        return OpenFault::NotRegularFile;
    default:
        return OpenFault::Failed;
    }
}

} // namespace

std::variant<InputFile, OpenFault> InputFile::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK a pipe would hold the open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return OpenFaultOf(errno);
    }
    // Owned from here on, so each early return below closes the descriptor.
    InputFile file(fd);
    struct stat info {};
    // The type is asked of the open descriptor, not of the path, which might name another file by
    // now. Opening a folder read-only succeeds on Linux, so this is where a folder is found out.
    if (::fstat(fd, &info) != 0) {
        return OpenFaultOf(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return OpenFault::IsFolder;
    }
    if (!S_ISREG(info.st_mode)) {
        return OpenFault::NotRegularFile;
    }
    return file;
}

// The source is left at -1, so only one object closes the descriptor.
InputFile::InputFile(InputFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (m_handle >= 0) {
            ::close(ToFd(m_handle));
        }
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

InputFile::~InputFile() {
    if (m_handle >= 0) {
        ::close(ToFd(m_handle));
    }
}

// Asks the system anew at each call, so a file that grows or shrinks while open shows its current
// size.
std::optional<std::uint64_t> InputFile::size() const {
    struct stat info {};
    if (::fstat(ToFd(m_handle), &info) != 0 || info.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<FileStamp> InputFile::stamp() const {
    struct stat info {};
    if (::fstat(ToFd(m_handle), &info) != 0 || info.st_size < 0) {
        return std::nullopt;
    }
    constexpr std::int64_t NanosecondsPerSecond = 1'000'000'000;
    // Both times become one count of nanoseconds: 5 s and 7 ns give 5000000007. Stamps are thus
    // compared at the finest step the file system records.
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * NanosecondsPerSecond +
                         info.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(info.st_ctim.tv_sec) * NanosecondsPerSecond +
                         info.st_ctim.tv_nsec};
}

std::optional<std::size_t> InputFile::readAt(std::uint64_t offset, std::span<char> buffer) {
    for (;;) {
        // pread takes its offset as an argument and leaves the descriptor's position alone. It may
        // return fewer bytes than asked before the end; only 0 for a non-empty buffer means the
        // end.
        const ssize_t got =
            ::pread(ToFd(m_handle), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::string Utf8ToAnsi(std::string_view utf8) {
    // The bytes pass through unchanged; no code page is involved here.
    return std::string(utf8);
}

std::string FileNameUtf8(const std::filesystem::path& path) {
    // The name as the file system stores it: the bytes after the last '/'.
    const std::string& native = path.native();
    const auto slash = native.rfind('/');
    // "a/b.jpg" gives "b.jpg", a name without a slash is returned whole, and a path ending in a
    // slash gives an empty name.
    return slash == std::string::npos ? native : native.substr(slash + 1);
}

// The setting holds for the whole process, not just the calling thread, and replaces any SIGPIPE
// handler set before.
void IgnoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace trelvo::platform

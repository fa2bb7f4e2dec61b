#include "common/WideText.h"
#include "upload/platform/AddressInfo.h"
#include "upload/platform/ConnectRace.h"
#include "upload/platform/NameLookup.h"
#include "upload/platform/Platform.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace trelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a blocked wait looks at the abort flag.
constexpr std::chrono::milliseconds AbortPollInterval{50};

// Sockets and files share this marker: INVALID_SOCKET and INVALID_HANDLE_VALUE both come out as -1
// in the header's integer slot.
constexpr std::intptr_t NoHandle = -1;

SOCKET ToSocket(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}
HANDLE ToHandle(std::intptr_t handle) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept in the header's portable slot
    return reinterpret_cast<HANDLE>(handle);
}

enum class Readiness { Readable, Writable, Connected };

// Waits with select, slicing the wait so that the abort flag is seen promptly.
// The flag is looked at only once a wait has lasted a slice: what the network
// takes at once still goes out, as it would without the check.
// With `heard`, what the peer says meanwhile is handed to it as it comes.
IoStatus WaitFor(SOCKET socket, Readiness readiness, Clock::time_point deadline,
                 const AbortSignal* abort, const PeerSpoke* heard = nullptr) {
    const bool listening = heard != nullptr && *heard && readiness == Readiness::Writable;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return IoStatus::TimedOut;
        }
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (abort != nullptr) {
            slice = std::min(slice, AbortPollInterval);
        }
        slice = std::clamp(slice, std::chrono::milliseconds{1}, std::chrono::milliseconds{1 << 30});

        fd_set wanted;
        fd_set failed;
        fd_set spoken;
        FD_ZERO(&wanted);
        FD_ZERO(&failed);
        FD_ZERO(&spoken);
        FD_SET(socket, &wanted);
        FD_SET(socket, &spoken);
        // A connection that is refused shows up in the exception set, not as writable.
        FD_SET(socket, &failed);
        timeval wait{};
        wait.tv_sec = static_cast<long>(slice.count() / 1000);
        wait.tv_usec = static_cast<long>((slice.count() % 1000) * 1000);
        const bool reading = readiness == Readiness::Readable;
        fd_set* const readSet = reading ? &wanted : (listening ? &spoken : nullptr);
        const int ready = ::select(0, readSet, reading ? nullptr : &wanted,
                                   readiness == Readiness::Connected ? &failed : nullptr, &wait);
        if (ready == SOCKET_ERROR) {
            return IoStatus::Failed;
        }
        if (ready > 0 && listening && FD_ISSET(socket, &spoken)) {
            if ((*heard)()) {
                return IoStatus::Answered;
            }
            if (!FD_ISSET(socket, &wanted)) {
                continue; // the stall's deadline stands: the peer's words send nothing
            }
        }
        if (ready > 0) {
            return IoStatus::Ok;
        }
        if (abort != nullptr && abort->load()) {
            return IoStatus::Aborted;
        }
    }
}

// The peer aborted the connection: Windows may have thrown away what it sent.
bool IsReset(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

struct AddrInfoDeleter {
    void operator()(ADDRINFOW* info) const { ::FreeAddrInfoW(info); }
};

// A path of MAX_PATH characters or more opens only in its extended-length
// form (\\?\C:\... or \\?\UNC\server\...), which must be full and use
// backslashes; shorter paths go as they are.
std::wstring ExtendedLengthPath(const std::wstring& path) {
    // MAX_PATH is 260 and counts the terminator, so 259 characters still go as they are and 260
    // get the prefix. A path that already has the prefix must not get it twice.
    if (path.size() < MAX_PATH || path.starts_with(L"\\\\?\\")) {
        return path;
    }
    // The prefix switches off the system's own path clean-up, so relative parts and forward
    // slashes have to be resolved beforehand. This first call returns the size including the
    // terminator.
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return path;
    }
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    // On success the length leaves out the terminator and is thus below `needed`. Anything else
    // means failure or a result that grew between the two calls, and the path is used as given.
    if (length == 0 || length >= needed) {
        return path;
    }
    full.resize(length);
    // A network path loses its two leading backslashes, so \\server\share\a.jpg becomes
    // \\?\UNC\server\share\a.jpg.
    if (full.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

} // namespace

SocketStartup::SocketStartup() {
    WSADATA data{};
    // A failed start-up is not reported here; it shows later, when look-ups and sockets fail.
    m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SocketStartup::~SocketStartup() {
    // Winsock counts start-ups, so only a successful one may be matched by a clean-up. Connections
    // should be closed before this object goes.
    if (m_started) {
        ::WSACleanup();
    }
}

TcpConnection::~TcpConnection() {
    close();
}

// Only the socket moves, as nothing in this implementation sets the held-signal state.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : m_socket(std::exchange(other.m_socket, NoHandle)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // Closes the connection being replaced, whose socket would otherwise leak when the member
        // is overwritten.
        close();
        m_socket = std::exchange(other.m_socket, NoHandle);
    }
    return *this;
}

void TcpConnection::close() {
    if (m_socket != NoHandle) {
        ::closesocket(ToSocket(m_socket));
        m_socket = NoHandle;
    }
}

bool TcpConnection::isOpen() const {
    return m_socket != NoHandle;
}

bool TcpConnection::readable() const {
    if (m_socket == NoHandle) {
        return false;
    }
    // Readable also when the peer closed or reset: a receive then returns at once.
    fd_set wanted;
    FD_ZERO(&wanted);
    FD_SET(ToSocket(m_socket), &wanted);
    // A zero time makes select return at once; a null pointer in its place would wait without end.
    timeval now{};
    return ::select(0, &wanted, nullptr, nullptr, &now) > 0;
}

LookupAnswer SystemLookUp(const std::string& host, bool numericOnly) {
    const auto hints = StreamHints<ADDRINFOW>(numericOnly);
    ADDRINFOW* found = nullptr;
    const std::wstring wideHost = FromUtf8(host);
    if (wideHost.empty()) {
        return {};
    }
    const int result = ::GetAddrInfoW(wideHost.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        return {.addresses = {}, .failedForNow = result == WSATRY_AGAIN};
    }
    const std::unique_ptr<ADDRINFOW, AddrInfoDeleter> addresses(found);
    return {.addresses = AddressesOf(addresses.get())};
}

SystemProxySetting SystemProxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (::WinHttpGetIEProxyConfigForCurrentUser(&config) == FALSE) {
        return {};
    }
    // Each string the system gave is its to free, the unused one too.
    const auto take = [](LPWSTR text) {
        std::string value;
        if (text != nullptr) {
            value = ToUtf8(text);
            ::GlobalFree(text);
        }
        return value;
    };
    SystemProxySetting setting;
    setting.proxy = take(config.lpszProxy);
    setting.bypass = take(config.lpszProxyBypass);
    take(config.lpszAutoConfigUrl);
    return setting;
}

namespace {

// The Winsock part of the race between addresses.
struct WinsockAttempts {
    std::uint16_t port = 0;

    // On Connected or Pending the open socket passes to the caller through `socket`. On Failed
    // nothing is left open, and the value must not be used.
    AttemptState start(const IpAddress& address, SOCKET& socket) const {
        sockaddr_storage target{};
        const auto length = ToSocketAddress(address, port, target);
        socket = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket == INVALID_SOCKET) {
            return AttemptState::Failed;
        }
        // Programs the user starts later must not inherit the connection.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        // Must come before the connect, which would otherwise block until the attempt ends. The
        // mode stays on the winning socket, and sendAll and receive depend on it to get
        // WSAEWOULDBLOCK instead of hanging.
        u_long nonBlocking = 1;
        if (::ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
            ::closesocket(socket);
            return AttemptState::Failed;
        }
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&target),
                      static_cast<int>(length)) == 0) {
            return AttemptState::Connected;
        }
        // WSAEWOULDBLOCK is the normal answer here, meaning that the attempt is under way; wait()
        // learns its outcome.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            ::closesocket(socket);
            return AttemptState::Failed;
        }
        return AttemptState::Pending;
    }

    static void wait(std::span<const SOCKET> sockets, std::chrono::milliseconds slice,
                     std::vector<AttemptState>& states) {
        fd_set connected;
        fd_set failed;
        FD_ZERO(&connected);
        FD_ZERO(&failed);
        for (const SOCKET socket : sockets) {
            FD_SET(socket, &connected);
            // A connection that is refused shows up in the exception set, not as writable.
            FD_SET(socket, &failed);
        }
        timeval wait{};
        wait.tv_sec = static_cast<long>(slice.count() / 1000);
        wait.tv_usec = static_cast<long>((slice.count() % 1000) * 1000);
        // After a timeout or an error the sets say nothing, so every state stays as it was and the
        // caller decides what comes next.
        if (::select(0, nullptr, &connected, &failed, &wait) <= 0) {
            return;
        }
        // `states` runs parallel to `sockets`, and a socket found in neither set stays as it was.
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            // Failure is tested first, so a socket present in both sets counts as failed.
            if (FD_ISSET(sockets[i], &failed)) {
                states[i] = AttemptState::Failed;
            } else if (FD_ISSET(sockets[i], &connected)) {
                // Being writable is not taken as proof: the attempt counts as connected only when
                // the socket has no stored error.
                int error = 0;
                int length = sizeof error;
                const bool ok = ::getsockopt(sockets[i], SOL_SOCKET, SO_ERROR,
                                             reinterpret_cast<char*>(&error), &length) == 0 &&
                                error == 0;
                states[i] = ok ? AttemptState::Connected : AttemptState::Failed;
            }
        }
    }

    static void close(SOCKET socket) { ::closesocket(socket); }
};

} // namespace

IoStatus TcpConnection::connect(const std::string& host, std::uint16_t port,
                                std::chrono::milliseconds timeout, const AbortSignal& abort,
                                std::vector<IpAddress>* tried) {
    close();
    WinsockAttempts attempts;
    attempts.port = port;
    SOCKET winner = INVALID_SOCKET;
    const IoStatus raced = ConnectByName(attempts, host, timeout, abort, tried, winner);
    if (raced == IoStatus::Ok) {
        m_socket = static_cast<std::intptr_t>(winner);
    }
    return raced;
}

IoStatus TcpConnection::sendAll(std::span<const char> bytes, std::chrono::milliseconds stallTimeout,
                                const AbortSignal& abort, const PeerSpoke& heard) {
    if (m_socket == NoHandle) {
        return IoStatus::Failed;
    }
    const SOCKET socket = ToSocket(m_socket);
    while (!bytes.empty()) {
        const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int sent = ::send(socket, bytes.data(), want, 0);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            const IoStatus waited =
                WaitFor(socket, Readiness::Writable, Clock::now() + stallTimeout, &abort, &heard);
            if (waited != IoStatus::Ok) {
                return waited;
            }
            continue;
        }
        return IsReset(::WSAGetLastError()) ? IoStatus::Reset : IoStatus::Failed;
    }
    return IoStatus::Ok;
}

IoStatus TcpConnection::receive(std::span<char> buffer, std::size_t& received,
                                std::chrono::milliseconds timeout, const AbortSignal* abort) {
    received = 0;
    if (m_socket == NoHandle) {
        return IoStatus::Failed;
    }
    const SOCKET socket = ToSocket(m_socket);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        const int got = ::recv(socket, buffer.data(), want, 0);
        if (got > 0) {
            received = static_cast<std::size_t>(got);
            return IoStatus::Ok;
        }
        if (got == 0) {
            return IoStatus::Closed;
        }
        const int error = ::WSAGetLastError();
        if (IsReset(error)) {
            return IoStatus::Reset;
        }
        if (error != WSAEWOULDBLOCK) {
            return IoStatus::Failed;
        }
        const IoStatus waited = WaitFor(socket, Readiness::Readable, deadline, abort);
        if (waited != IoStatus::Ok) {
            return waited;
        }
    }
}

namespace {

OpenFault OpenFaultOf(DWORD error, const std::wstring& name) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return OpenFault::NotFound;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return OpenFault::PathTooLong;
    case ERROR_ACCESS_DENIED: {
        // A folder opened as a file is refused with the same error as a file
        // the user may not read.
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return OpenFault::IsFolder;
        }
        return OpenFault::NoPermission;
    }
    case ERROR_CANT_RESOLVE_FILENAME:
        return OpenFault::LinkLoop;
    default:
        return OpenFault::Failed;
    }
}

} // namespace

std::variant<InputFile, OpenFault> InputFile::open(const std::filesystem::path& path) {
    // The wide path, so no code page mangles it; sharing as _wfopen does.
    const std::wstring name = ExtendedLengthPath(path.native());
    // Other programs may read and write the file while it is open, so its size can change during
    // an upload; stamp() lets a caller notice. Deleting or renaming it is refused, as
    // FILE_SHARE_DELETE is not given. The sequential flag only hints at front-to-back reading.
    const HANDLE handle =
        ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return OpenFaultOf(::GetLastError(), name);
    }
    InputFile file(reinterpret_cast<std::intptr_t>(handle));
    // `file` already owns the handle, so the early returns below close it. Pipes and devices such
    // as the console open without an error but are not of the disk type.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        return OpenFault::NotRegularFile;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) == 0) {
        return OpenFault::Failed;
    }
    // A second net for folders: most are refused by the open itself and recognised in OpenFaultOf.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return OpenFault::IsFolder;
    }
    return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, NoHandle)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        // Frees the handle held so far, which the exchange below would otherwise lose.
        if (m_handle != NoHandle) {
            ::CloseHandle(ToHandle(m_handle));
        }
        m_handle = std::exchange(other.m_handle, NoHandle);
    }
    return *this;
}

InputFile::~InputFile() {
    if (m_handle != NoHandle) {
        ::CloseHandle(ToHandle(m_handle));
    }
}

std::optional<std::uint64_t> InputFile::size() const {
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(ToHandle(m_handle), &size) == 0 || size.QuadPart < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<FileStamp> InputFile::stamp() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(ToHandle(m_handle), &info) == 0) {
        return std::nullopt;
    }
    const auto size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32U) | info.nFileSizeLow;
    const auto written = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32U) |
                         info.ftLastWriteTime.dwLowDateTime;
    // The change time is not in that record; a system that cannot tell it
    // leaves the size and the write time to tell a change.
    FILE_BASIC_INFO basic{};
    const std::int64_t changed =
        ::GetFileInformationByHandleEx(ToHandle(m_handle), FileBasicInfo, &basic, sizeof basic) != 0
            ? basic.ChangeTime.QuadPart
            : 0;
    return FileStamp{size, static_cast<std::int64_t>(written), changed};
}

std::optional<std::size_t> InputFile::readAt(std::uint64_t offset, std::span<char> buffer) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30));
    if (::ReadFile(ToHandle(m_handle), buffer.data(), want, &got, &at) == 0) {
        // Reading at or past the end is no error, only nothing to read.
        return ::GetLastError() == ERROR_HANDLE_EOF ? std::optional<std::size_t>(0) : std::nullopt;
    }
    return static_cast<std::size_t>(got);
}

std::string Utf8ToAnsi(std::string_view utf8) {
    // Through UTF-16 into the thread's ANSI code page, whole: characters the
    // code page lacks become its default character, and nothing is dropped
    // for being long.
    return FromWide(FromUtf8(utf8), CP_THREAD_ACP);
}

std::string FileNameUtf8(const std::filesystem::path& path) {
    // As the shell takes a file name: what follows the last '\\', '/' or drive colon.
    const std::wstring& native = path.native();
    const auto separator = native.find_last_of(L"\\/:");
    return ToUtf8(separator == std::wstring::npos
                      ? std::wstring_view(native)
                      : std::wstring_view(native).substr(separator + 1));
}

// Windows sockets raise no signal when the peer has gone; a failed send says so.
void IgnoreBrokenPipe() {}

} // namespace trelvo::platform

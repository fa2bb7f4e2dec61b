#pragma once
// The engine's only contact with the operating system: the socket start-up,
// one TCP connection, one input file and text conversion. POSIX and Windows
// each implement this header in a file of their own.

#include "upload/AbortSignal.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelvo::platform {

// Closed is the peer's orderly close; Reset its abort (a reset connection or a
// broken pipe), after which bytes it sent may have been thrown away. TryLater
// is a name look-up that could not be answered for now, unlike a name that
// does not exist (Failed). Answered is a send that gave way to what the peer
// said while it waited.
enum class IoStatus { Ok, Closed, Reset, Failed, TimedOut, Aborted, TryLater, Answered };

// Called by a send that waits, when the peer has something to say: reads it,
// and says whether the send should give way to it. A server that stopped
// reading to answer is heard at once, not at the end of the stall.
using PeerSpoke = std::function<bool()>;

// An IPv4 or IPv6 address in network byte order; IPv4 fills the first four bytes.
struct IpAddress {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};

    static IpAddress V4(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
    static IpAddress V6Loopback();
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// 127.0.0.1, or ::1 in the shortest form; `port` > 0 adds it, IPv6 in brackets.
std::string to_string(const IpAddress& address, std::uint16_t port = 0);

// The socket interface's start-up for the life of one upload.
class SocketStartup {
public:
    SocketStartup();
    ~SocketStartup();
    SocketStartup(const SocketStartup&) = delete;
    SocketStartup& operator=(const SocketStartup&) = delete;

private:
    [[maybe_unused]] bool m_started = false; // only the Windows start-up has anything to end
};

class InputFile;

class TcpConnection {
public:
    TcpConnection() = default;
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Looks `host` up in both families and races its addresses (Happy
    // Eyeballs): a new attempt every 250 ms while none has connected, at once
    // after one fails; the first to connect wins. The look-up and every
    // attempt share `timeout`; all give way as soon as `abort` is seen set.
    // `tried`, when given, receives each address an attempt was started for.
    IoStatus connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                     const AbortSignal& abort, std::vector<IpAddress>* tried = nullptr);

    // Sends every byte. Gives up when no byte could go for `stallTimeout`, or
    // when `abort` is seen set while the send is blocked; Answered when
    // `heard`, asked while the send is blocked, wants it to give way.
    IoStatus sendAll(std::span<const char> bytes, std::chrono::milliseconds stallTimeout,
                     const AbortSignal& abort, const PeerSpoke& heard = {});

    // Sends `length` bytes of `file` from `offset`, as sendAll would, but lets
    // the system copy them straight from the file. Failed when the file ends
    // first. Only where HasSendFromFile holds, and on the thread that closes
    // the connection.
    IoStatus sendFromFile(InputFile& file, std::uint64_t offset, std::size_t length,
                          std::chrono::milliseconds stallTimeout, const AbortSignal& abort,
                          const PeerSpoke& heard = {});

    // Waits up to `timeout` for bytes; Ok with `received` > 0, or Closed,
    // Reset, Failed or TimedOut; Aborted when `abort` is given and seen set.
    IoStatus receive(std::span<char> buffer, std::size_t& received,
                     std::chrono::milliseconds timeout, const AbortSignal* abort = nullptr);

    // Whether a receive would return at once (bytes, the peer's close or an
    // error), without waiting: cheap enough to ask between pieces of a send.
    bool readable() const;

    void close();
    bool isOpen() const;

private:
    IoStatus sendFileCopying(InputFile& file, std::uint64_t offset, std::size_t length,
                             std::chrono::milliseconds stallTimeout, const AbortSignal& abort,
                             const PeerSpoke& heard);

    std::intptr_t m_socket = -1;
    // A send from a file cannot refuse SIGPIPE as a plain send does; it is
    // held back on this thread from the first such send until close().
    struct HeldSignal {
        bool held = false;
        bool wasBlocked = false;
        bool raised = false;
    } m_brokenPipe;
};

#ifdef __linux__
inline constexpr bool HasSendFromFile = true;
#else
inline constexpr bool HasSendFromFile = false;
#endif

// Why a file could not be opened for sending, from the system's own error.
enum class OpenFault {
    NotFound,       // no file by that name, or a folder on its path is missing
    IsFolder,       // a folder is not a picture
    NotRegularFile, // a pipe, device or socket: its bytes are not a stored picture
    NoPermission,   // the user may not read it
    LinkLoop,       // its symbolic links lead back to themselves
    PathTooLong,    // the path or one of its names is longer than the system allows
    Failed,         // any other error of the system
};

// What changes when a file is written to: its size, the time of its last
// write, or the time its entry last changed, which no program can set back
// as it can the time of the write.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0; // in the system's own units
    std::int64_t changed = 0;

    friend constexpr bool operator==(const FileStamp&, const FileStamp&) = default;
};

class InputFile {
public:
    // Regular files only: a directory or device is not a picture.
    static std::variant<InputFile, OpenFault> open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    std::optional<std::uint64_t> size() const;
    std::optional<FileStamp> stamp() const;
    // Up to buffer.size() bytes from `offset`; 0 at the end, nullopt on an
    // error. Every read and send names its offset, so the scan ahead and the
    // send behind it share one open file without a position to keep.
    std::optional<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer);

private:
    friend class TcpConnection;
    explicit InputFile(std::intptr_t handle)
        : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

// The user's system proxy on Windows (the fixed proxy and its bypass list of
// the Internet settings); both empty elsewhere, and when none is set.
struct SystemProxySetting {
    std::string proxy;
    std::string bypass;
};
SystemProxySetting SystemProxy();

// What a look-up found: the addresses in the resolver's order; none, when the
// name names none or, with `failedForNow`, when the resolver could not answer
// for now (EAI_AGAIN: a name server that did not answer in time).
struct LookupAnswer {
    std::vector<IpAddress> addresses;
    bool failedForNow = false;
};

// How a host name becomes addresses, blocking as long as it takes. Tests stand
// in for the system's resolver, so that no test needs a real name server.
using NameLookup = LookupAnswer (*)(const std::string& host);
void SetNameLookupForTesting(NameLookup lookup); // nullptr: the system's resolver again

std::string Utf8ToAnsi(std::string_view utf8);
std::string FileNameUtf8(const std::filesystem::path& path);

// Writing to a connection the server closed must fail the send, not end the process.
void IgnoreBrokenPipe();

} // namespace trelvo::platform

#include "standin/ConnectionLoop.h"

#include "standin/Replies.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace trelvo::standin {
namespace {

// The refused connection waits this long for the client to finish sending
// before it is closed, so that its answer is not lost to a reset.
constexpr auto RefusalLinger = std::chrono::milliseconds(2000);
// Used when a connection gets no ticket. The serving thread is held while it lingers, so this wait
// is kept short.
constexpr auto BusyLinger = std::chrono::milliseconds(200);

// The stream of the request this thread serves, so that a route can tell a body
// cut off at its limit from one that broke off.
thread_local const GuardedSocketStream* CurrentStream = nullptr;

bool HasBytesWaiting(int sock) {
    pollfd entry{sock, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// A request held in memory in place of a socket.
class MemoryStream : public httplib::Stream {
public:
    explicit MemoryStream(std::string_view input)
        : m_input(input) {}

    bool is_readable() const override { return m_position < m_input.size(); }
    bool is_writable() const override { return true; }
    // Returns 0 once the input is used up, which the request parser takes as the end of the
    // stream.
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t count = std::min(size, m_input.size() - m_position);
        std::copy_n(m_input.data() + m_position, count, ptr);
        m_position += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* ptr, size_t size) override {
        m_output.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    // Moves the reply out, so it is called once, after process_request has finished writing.
    std::string takeOutput() { return std::move(m_output); }

private:
    std::string_view m_input;
    std::size_t m_position = 0;
    std::string m_output;
};

} // namespace

// Must be called on the thread that serves the request. Under handle no stream is set, so the
// answer there is false.
bool BodyWasCutOff() {
    return CurrentStream != nullptr && CurrentStream->cutOff();
}

// Calling listen again on a listening socket just changes its backlog. Before the socket exists
// this does nothing.
void StandinService::Server::widenBacklog() {
    if (svr_sock_ != INVALID_SOCKET) {
        ::listen(svr_sock_, SOMAXCONN);
    }
}

bool StandinService::Server::process_and_close_socket(socket_t sock) {
    serveConnection(UniqueFd(sock));
    return true;
}

void StandinService::Server::refuse(UniqueFd sock, int status, std::string_view path,
                                    std::chrono::milliseconds linger, const std::string& address) {
    SendAll(sock.get(), m_owner.refusal(status, path), m_owner.m_settings.connections.writeTimeout);
    m_owner.log(address + " refused " + std::to_string(status) + " " +
                Printable(path, LoggedTextBytes));
    LingeringClose(std::move(sock), linger);
}

// The deadline is one fixed moment for the whole head, so sending a byte at a time does not extend
// it. Bytes left in pending are searched first, and a head already complete there needs no read.
StandinService::Server::Head
StandinService::Server::readHead(int sock, std::string& pending, std::size_t& length,
                                 std::chrono::steady_clock::time_point deadline) const {
    const std::size_t most = m_owner.m_settings.connections.maxHeadBytes;
    std::array<char, 4096> buffer{};
    for (;;) {
        length = EndOfHead(pending);
        if (length != std::string::npos) {
            return Head::Complete;
        }
        if (pending.size() > most) {
            return Head::TooLarge;
        }
        const WaitResult waited = WaitReadable(sock, deadline, [this] { return stopping(); });
        if (waited != WaitResult::Readable) {
            return waited == WaitResult::TimedOut ? Head::TimedOut : Head::Gone;
        }
        // Asks for at most one byte more than the limit, which is enough to detect an oversized
        // head. With a limit of 8192 and 8000 bytes pending it asks for 193, and reaching 8193
        // without an end gives TooLarge. The size check above keeps this subtraction from
        // wrapping.
        const ssize_t got =
            ::recv(sock, buffer.data(), std::min(buffer.size(), most + 1 - pending.size()), 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return Head::Gone;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

void StandinService::Server::serveConnection(UniqueFd connection) {
    const int sock = connection.get();
    const ConnectionLimits& limits = m_owner.m_settings.connections;
    const std::string address = PeerAddress(sock);
    const auto ticket = m_owner.m_connections.enter(address);
    if (!ticket) {
        refuse(std::move(connection), 503, {}, BusyLinger, address);
        return;
    }
    // A reply goes out in one send, but a stored file's last piece should not
    // wait for the acknowledgement of the one before it either.
    const int noDelay = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    std::string pending;
    bool unread = false; // of a body, which may not all have come yet
    for (unsigned served = 0; served < limits.maxRequestsPerConnection && !stopping(); ++served) {
        const auto idle = served == 0 ? limits.headTimeout : limits.keepAliveTimeout;
        if (pending.empty() && WaitReadable(sock, std::chrono::steady_clock::now() + idle, [this] {
                                   return stopping();
                               }) != WaitResult::Readable) {
            break;
        }
        std::size_t headLength = 0;
        const Head head = readHead(sock, pending, headLength,
                                   std::chrono::steady_clock::now() + limits.headTimeout);
        if (head == Head::Gone) {
            break;
        }
        const RequestHead judged = InspectRequestHead(pending, limits);
        if (head != Head::Complete || judged.refusal != 0) {
            const int status = head == Head::TimedOut   ? 408
                               : head == Head::TooLarge ? 431
                                                        : judged.refusal;
            refuse(std::move(connection), status, judged.path, RefusalLinger, address);
            return;
        }
        const std::uint64_t bodyLimit = m_owner.bodyLimitFor(judged.path);
        if (judged.hasLength && judged.length > bodyLimit) {
            // Refused before a byte of the body is read.
            refuse(std::move(connection), 413, judged.path, RefusalLinger, address);
            return;
        }
        GuardedSocketStream stream(sock, pending, headLength, judged, bodyLimit, limits);
        const bool last = served + 1 == limits.maxRequestsPerConnection;
        bool closed = false;
        CurrentStream = &stream;
        const bool answered =
            process_request(stream, last, closed, [&judged](httplib::Request& request) {
                SetFramingHeaders(request, judged);
            });
        CurrentStream = nullptr;
        const bool sent = stream.flush();
        if (stream.framingBroken()) {
            refuse(std::move(connection), 400, judged.path, RefusalLinger, address);
            return;
        }
        if (stream.cutOff()) {
            LingeringClose(std::move(connection), RefusalLinger);
            return;
        }
        // A body its route left unread would be taken for the next request.
        if (!answered || !sent || closed || !stream.bodyFinished()) {
            unread = !stream.bodyFinished();
            break;
        }
    }
    // Closed with bytes of the client's still unread, the connection would be reset, and the
    // reset throws away what of the last answer is still on its way.
    if (unread || !pending.empty() || HasBytesWaiting(sock)) {
        LingeringClose(std::move(connection), RefusalLinger);
        return;
    }
    ::shutdown(sock, SHUT_RDWR);
}

// The same judgement of the head as a connection gets, then the same routes.
std::string StandinService::handle(std::string_view request) {
    const RequestHead head = InspectRequestHead(request, m_settings.connections);
    if (head.refusal != 0) {
        return refusal(head.refusal, head.path);
    }
    if (head.hasLength && head.length > bodyLimitFor(head.path)) {
        return refusal(413, head.path);
    }
    // The stream only views the request, whose bytes must stay alive until process_request
    // returns.
    MemoryStream stream(request);
    bool closed = false;
    m_server->process_request(stream, true, closed, nullptr);
    return stream.takeOutput();
}

} // namespace trelvo::standin

#include "standin/Connection.h"

#include "common/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace trelvo::standin {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks whether the service is stopping.
constexpr auto StopCheckInterval = std::chrono::milliseconds(100);
constexpr std::size_t DrainPiece = std::size_t{64} * 1024;
constexpr std::size_t FillPiece = 4096;
// No more than cpp-httplib reads at once, so that each piece reaches its form
// parser whole.
constexpr std::size_t RechunkPiece = 4096;
// A long reply (a stored file) goes out in sends of about this much.
constexpr std::size_t ReplyPiece = std::size_t{64} * 1024;

// tchar of RFC 9110: what a header's name and a method are made of.
bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A byte of a header's value: no control byte but the tab.
bool IsFieldChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// "METHOD target HTTP/1.x": the minor version, or nothing for anything else.
std::optional<int> IsRequestLine(std::string_view line) {
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // One space only would make the target and the version one and the same.
    if (first == 0 || first == std::string_view::npos || last <= first + 1 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(first),
                     IsTokenChar)) {
        return std::nullopt;
    }
    const std::string_view target = line.substr(first + 1, last - first - 1);
    if (!std::ranges::all_of(target, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte > 0x20 && byte < 0x7F;
        })) {
        return std::nullopt;
    }
    const std::string_view version = line.substr(last + 1);
    if (version == "HTTP/1.1") {
        return 1;
    }
    if (version == "HTTP/1.0") {
        return 0;
    }
    return std::nullopt;
}

// cpp-httplib 0.11's form parser drops a part's delimiter line that reaches
// it in two pieces, and with it the whole form; where a piece ends depends on
// how the bytes came in, as when a request's head and the start of its body
// arrive in one read. So a piece never ends within a line that starts, or may
// start, with "--" and is still short enough to be one: how many bytes of
// `piece` must wait, `atLineStart` telling whether it starts a line.
std::size_t HeldBackTail(std::string_view piece, bool atLineStart) {
    constexpr std::size_t longestDelimiterLine = 2 + 70 + 2; // "--", a boundary, "--"
    const auto newline = piece.rfind('\n');
    if (newline == std::string_view::npos && !atLineStart) {
        return 0;
    }
    const std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = piece.substr(lineStart);
    const bool mayBeDelimiter = !line.empty() && line.size() <= longestDelimiterLine &&
                                std::string_view("--").starts_with(line.substr(0, 2));
    return mayBeDelimiter ? line.size() : 0;
}

std::string ChunkSizeLine(std::size_t size) {
    std::array<char, 24> line{};
    const int length = std::snprintf(line.data(), line.size(), "%zx\r\n", size);
    return {line.data(), static_cast<std::size_t>(length)};
}

// A negative timeout would make poll wait for ever, so it is raised to 0, which just looks once.
// The result is positive when ready, 0 on time-out and negative on failure.
int Poll(int socket, short events, std::chrono::milliseconds timeout) {
    pollfd entry{socket, events, 0};
    for (;;) {
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::max<long long>(timeout.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready;
    }
}

// For a family other than IPv4 and IPv6 the text stays empty and port is left as the caller set
// it.
std::string AddressText(const sockaddr_storage& address, int& port) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
        port = ntohs(v6.sin6_port);
    }
    return text.data();
}

} // namespace

// For "GET / HTTP/1.1\r\n\r\n" the blank line's mark is found at 14 and the result is 18, the
// length of the head.
std::size_t EndOfHead(std::string_view bytes) {
    const auto end = bytes.find("\r\n\r\n");
    return end == std::string_view::npos ? end : end + 4;
}

RequestHead InspectRequestHead(std::string_view head, const ConnectionLimits& limits) {
    RequestHead result;
    const auto end = EndOfHead(head);
    if ((end == std::string_view::npos ? head.size() : end) > limits.maxHeadBytes) {
        result.refusal = 431;
        return result;
    }
    if (end != std::string_view::npos) {
        head = head.substr(0, end - 2);
    }
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    if (firstSpace != std::string_view::npos) {
        std::string_view target = requestLine.substr(firstSpace + 1);
        target = target.substr(0, target.find(' '));
        result.path = std::string(target.substr(0, target.find('?')));
    }
    if (end == std::string_view::npos) {
        return result; // refused by the caller for never ending
    }
    const auto refuse = [&result] {
        result.refusal = 400;
        return result;
    };
    const auto version = IsRequestLine(requestLine);
    if (!version) {
        return refuse();
    }
    std::size_t count = 0;
    unsigned lengths = 0;
    unsigned codings = 0;
    bool chunkedLast = false;
    std::size_t position = lineEnd + 2;
    while (position < head.size()) {
        const auto next = head.find("\r\n", position);
        const std::string_view line = head.substr(position, next - position);
        position = next + 2;
        if (++count > limits.maxHeaderCount) {
            result.refusal = 431;
            return result;
        }
        // A folded line, a space before the colon or a stray CR or LF is read
        // differently by different parsers; none of them is let through.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::ranges::all_of(line.substr(0, colon), IsTokenChar) ||
            !std::ranges::all_of(line.substr(colon + 1), IsFieldChar)) {
            return refuse();
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length")) {
            // A list, even of one length repeated, is refused rather than guessed at.
            const auto length = DecimalNumber(value);
            if (++lengths > 1 || !length) {
                return refuse();
            }
            result.hasLength = true;
            result.length = *length;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            std::string_view codingList = value;
            while (true) {
                const auto comma = codingList.find(',');
                const std::string_view coding = Trim(codingList.substr(0, comma));
                ++codings;
                chunkedLast = EqualsNoCase(coding, "chunked");
                if (comma == std::string_view::npos) {
                    break;
                }
                codingList.remove_prefix(comma + 1);
            }
        }
    }
    // Chunked is the one coding taken; HTTP/1.0 knows no codings at all.
    if (codings > 0 && (codings > 1 || !chunkedLast || result.hasLength || *version == 0)) {
        return refuse();
    }
    result.chunked = codings == 1;
    return result;
}

void SetFramingHeaders(httplib::Request& request, const RequestHead& head) {
    request.headers.erase("Content-Length");
    request.headers.erase("Transfer-Encoding");
    if (head.chunked) {
        request.headers.emplace("Transfer-Encoding", "chunked");
    } else if (head.hasLength) {
        request.headers.emplace("Content-Length", std::to_string(head.length));
    }
}

GuardedSocketStream::GuardedSocketStream(int socket, std::string& pending, std::size_t headLength,
                                         const RequestHead& framing, std::uint64_t bodyLimit,
                                         const ConnectionLimits& limits)
    : m_socket(socket)
    , m_pending(pending)
    , m_headLeft(headLength)
    , m_bodyLeft(bodyLimit)
    , m_limits(limits)
    , m_chunked(framing.chunked)
    , m_lengthLeft(framing.hasLength ? framing.length : 0)
    , m_bodyEnded(!framing.chunked && m_lengthLeft == 0) {}

bool GuardedSocketStream::is_readable() const {
    return !m_pending.empty() || !m_body.empty() || !m_rechunk.empty() ||
           Poll(m_socket, POLLIN, m_limits.readTimeout) > 0;
}

bool GuardedSocketStream::is_writable() const {
    return Poll(m_socket, POLLOUT, m_limits.writeTimeout) > 0;
}

ssize_t GuardedSocketStream::read(char* ptr, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (m_headLeft == 0) {
        return readBody(ptr, size);
    }
    const ssize_t got = receive(ptr, std::min(size, m_headLeft));
    if (got > 0) {
        m_headLeft -= static_cast<std::size_t>(got);
    }
    return got;
}

ssize_t GuardedSocketStream::readBody(char* ptr, size_t size) {
    for (;;) {
        if (m_broken) {
            return -1;
        }
        if (!m_rechunk.empty()) {
            const std::size_t count = std::min(size, m_rechunk.size());
            std::copy_n(m_rechunk.data(), count, ptr);
            m_rechunk.erase(0, count);
            return static_cast<ssize_t>(count);
        }
        // A piece ends where the body has no bytes yet, or where cpp-httplib asks no more.
        const std::size_t most = m_chunked ? RechunkPiece : size;
        std::size_t take = std::min(m_body.size(), most);
        if (take < m_body.size() || !m_bodyEnded) {
            take -= HeldBackTail(std::string_view(m_body).substr(0, take), m_atLineStart);
            if (take == 0 && m_body.size() > most) {
                take = most;
            }
        }
        if (take > 0) {
            m_atLineStart = m_body[take - 1] == '\n';
            if (!m_chunked) {
                std::copy_n(m_body.data(), take, ptr);
                m_body.erase(0, take);
                return static_cast<ssize_t>(take);
            }
            m_rechunk = ChunkSizeLine(take);
            m_rechunk.append(m_body, 0, take).append("\r\n");
            m_body.erase(0, take);
            continue;
        }
        if (m_bodyEnded) {
            if (m_chunked && !m_endHandedOn) {
                m_endHandedOn = true;
                m_rechunk = "0\r\n\r\n";
                continue;
            }
            return 0;
        }
        if (const ssize_t got = fill(); got <= 0) {
            return got;
        }
    }
}

ssize_t GuardedSocketStream::fill() {
    std::array<char, FillPiece> raw{};
    const std::size_t want =
        m_chunked ? raw.size()
                  : static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), m_lengthLeft));
    const ssize_t got = receive(raw.data(), want);
    if (got <= 0) {
        return got;
    }
    const std::string_view bytes(raw.data(), static_cast<std::size_t>(got));
    if (!m_chunked) {
        m_body.append(bytes);
        m_lengthLeft -= bytes.size();
        m_bodyEnded = m_lengthLeft == 0;
        return got;
    }
    const std::size_t used = decodeChunks(bytes);
    if (m_broken) {
        return -1;
    }
    // What follows the body is the next request's.
    m_pending.insert(0, bytes.substr(used));
    m_bodyLeft += bytes.size() - used;
    return got;
}

std::size_t GuardedSocketStream::decodeChunks(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        switch (m_chunk) {
        case Chunk::Size:
            if (const int digit = HexDigitValue(static_cast<unsigned char>(c)); digit >= 0) {
                // Sixteen digits are all of 64 bits.
                if (++m_sizeDigits > 16) {
                    m_broken = true;
                    return i;
                }
                m_chunkLeft = m_chunkLeft * 16 + static_cast<unsigned>(digit);
            } else if (m_sizeDigits > 0 && (c == ';' || c == '\r')) {
                m_chunk = c == ';' ? Chunk::Extension : Chunk::SizeLineEnd;
            } else {
                m_broken = true;
                return i;
            }
            break;
        case Chunk::Extension:
            if (c == '\r') {
                m_chunk = Chunk::SizeLineEnd;
            } else if (!IsFieldChar(c)) {
                m_broken = true;
                return i;
            }
            break;
        case Chunk::SizeLineEnd:
            if (c != '\n') {
                m_broken = true;
                return i;
            }
            m_sizeDigits = 0;
            m_chunk = m_chunkLeft == 0 ? Chunk::TrailerStart : Chunk::Data;
            break;
        case Chunk::Data: {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_chunkLeft, raw.size() - i));
            m_body.append(raw.substr(i, count));
            m_chunkLeft -= count;
            i += count - 1;
            if (m_chunkLeft == 0) {
                m_chunk = Chunk::DataEnd;
            }
            break;
        }
        case Chunk::DataEnd:
        case Chunk::DataLineEnd:
            if (c != (m_chunk == Chunk::DataEnd ? '\r' : '\n')) {
                m_broken = true;
                return i;
            }
            m_chunk = m_chunk == Chunk::DataEnd ? Chunk::DataLineEnd : Chunk::Size;
            break;
        case Chunk::TrailerStart:
        case Chunk::TrailerName:
            // Trailer fields are read and dropped; none of them is acted on.
            if (c == '\r' && m_chunk == Chunk::TrailerStart) {
                m_chunk = Chunk::LastLineEnd;
            } else if (IsTokenChar(c)) {
                m_chunk = Chunk::TrailerName;
            } else if (c == ':' && m_chunk == Chunk::TrailerName) {
                m_chunk = Chunk::Trailer;
            } else {
                m_broken = true;
                return i;
            }
            break;
        case Chunk::Trailer:
            if (c == '\r') {
                m_chunk = Chunk::TrailerLineEnd;
            } else if (!IsFieldChar(c)) {
                m_broken = true;
                return i;
            }
            break;
        case Chunk::TrailerLineEnd:
        case Chunk::LastLineEnd:
            if (c != '\n') {
                m_broken = true;
                return i;
            }
            if (m_chunk == Chunk::LastLineEnd) {
                m_bodyEnded = true;
                return i + 1;
            }
            m_chunk = Chunk::TrailerStart;
            break;
        }
    }
    return raw.size();
}

ssize_t GuardedSocketStream::receive(char* ptr, size_t size) {
    if (m_headLeft == 0) {
        if (m_bodyLeft == 0) {
            m_cutOff = true;
            return -1;
        }
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_bodyLeft));
    }
    ssize_t got = 0;
    if (!m_pending.empty()) {
        got = static_cast<ssize_t>(std::min(size, m_pending.size()));
        std::copy_n(m_pending.data(), got, ptr);
        m_pending.erase(0, static_cast<std::size_t>(got));
    } else {
        // The client may be waiting for what was written before it sends more.
        if (!flush() || Poll(m_socket, POLLIN, m_limits.readTimeout) <= 0) {
            return -1;
        }
        do {
            got = ::recv(m_socket, ptr, size, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return got;
        }
    }
    if (m_headLeft == 0) {
        m_bodyLeft -= static_cast<std::uint64_t>(got);
    }
    return got;
}

ssize_t GuardedSocketStream::write(const char* ptr, size_t size) {
    if (m_broken) {
        return static_cast<ssize_t>(size); // the refusal is sent in its place
    }
    m_unsent.append(ptr, size);
    if (m_unsent.size() >= ReplyPiece && !flush()) {
        return -1;
    }
    return static_cast<ssize_t>(size);
}

bool GuardedSocketStream::flush() {
    if (m_broken) {
        m_unsent.clear();
    }
    const bool sent = SendAll(m_socket, m_unsent, m_limits.writeTimeout);
    m_unsent.clear();
    return sent;
}

void GuardedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = 0;
    ip.clear();
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ip = AddressText(address, port);
    }
}

void GuardedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = 0;
    ip.clear();
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ip = AddressText(address, port);
    }
}

std::string PeerAddress(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int port = 0;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return AddressText(address, port);
}

// Polls in slices so that stopping is noticed soon: with 250 ms left and nothing arriving, it
// waits about 100, 100 and 50 ms. Readable also covers a peer that closed, which the next recv
// reports.
WaitResult WaitReadable(int socket, Clock::time_point deadline,
                        const std::function<bool()>& stopping) {
    for (;;) {
        if (stopping()) {
            return WaitResult::Stopped;
        }
        // Rounding up keeps a remainder of 0.4 ms as 1 ms; rounding down would give 0 and end the
        // wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return WaitResult::TimedOut;
        }
        const int ready =
            Poll(socket, POLLIN, std::min<std::chrono::milliseconds>(left, StopCheckInterval));
        if (ready < 0) {
            return WaitResult::Failed;
        }
        if (ready > 0) {
            return WaitResult::Readable;
        }
    }
}

bool SendAll(int socket, std::string_view bytes, std::chrono::milliseconds timeout) {
    // One deadline covers all the bytes, so a client that takes them a few at a time cannot extend
    // it.
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || Poll(socket, POLLOUT, left) <= 0) {
            return false;
        }
        const ssize_t put = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

void LingeringClose(UniqueFd socket, std::chrono::milliseconds linger) {
    ::shutdown(socket.get(), SHUT_WR);
    // The deadline is fixed before the loop, so a client that keeps sending cannot hold the
    // connection beyond linger.
    const auto deadline = Clock::now() + linger;
    std::vector<char> sink(DrainPiece);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || Poll(socket.get(), POLLIN, left) <= 0) {
            break;
        }
        const ssize_t got = ::recv(socket.get(), sink.data(), sink.size(), 0);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
}

// Gives the place back exactly once; an empty or moved-from ticket has no owner and does nothing.
// The counter must outlive its tickets.
AddressCounter::Ticket::~Ticket() {
    if (m_owner != nullptr) {
        m_owner->leave(m_address);
    }
}

AddressCounter::Ticket::Ticket(Ticket&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_address(std::move(other.m_address)) {}

// With a limit of 2, the first two calls for an address get tickets, and a third gets an empty one
// until one of those is destroyed.
AddressCounter::Ticket AddressCounter::enter(const std::string& address) {
    const std::lock_guard lock(m_mutex);
    unsigned& count = m_counts[address];
    if (count >= m_limit) {
        // The lookup above created the entry, so with a limit of 0 a refusal would otherwise leave
        // one behind for each address.
        if (count == 0) {
            m_counts.erase(address);
        }
        return {};
    }
    ++count;
    return {this, address};
}

void AddressCounter::leave(const std::string& address) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_counts.find(address);
    // Entries that fall to zero are erased, so the map holds only addresses with open connections.
    if (found != m_counts.end() && --found->second == 0) {
        m_counts.erase(found);
    }
}

ElasticPool::ElasticPool(unsigned maxWorkers)
    : m_maxWorkers(std::max(maxWorkers, 1u)) {}

ElasticPool::~ElasticPool() {
    shutdown();
}

void ElasticPool::enqueue(std::function<void()> fn) {
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(fn));
        // A woken worker counts as idle until it regains the lock, so the queue length is compared
        // with the idle count: with one idle worker and two jobs queued, 2 > 1 starts another.
        if (m_jobs.size() > m_idle && m_workers.size() < m_maxWorkers) {
            m_workers.emplace_back([this] { work(); });
        }
    }
    m_wake.notify_one();
}

// The threads are joined outside the lock, since workers need it to finish. Swapping the list out
// leaves a later call, such as the destructor's, nothing to join.
void ElasticPool::shutdown() {
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        workers.swap(m_workers);
    }
    m_wake.notify_all();
    for (auto& worker : workers) {
        worker.join();
    }
}

void ElasticPool::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
        --m_idle;
        // Stopping alone does not end a worker: jobs already queued are still taken and run first.
        if (m_jobs.empty()) {
            return; // stopping, and nothing left to serve
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The job runs unlocked, so other workers and enqueue can go on meanwhile.
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace trelvo::standin

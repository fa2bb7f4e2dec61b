#include "standin/Connection.h"

#include "common/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace trelvo::standin {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks whether the service is stopping.
constexpr auto StopCheckInterval = std::chrono::milliseconds(100);
constexpr std::size_t DrainPiece = std::size_t{64} * 1024;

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
    std::size_t count = 0;
    std::size_t position = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        const auto next = head.find("\r\n", position);
        const std::string_view line =
            head.substr(position, next == std::string_view::npos ? next : next - position);
        position = next == std::string_view::npos ? head.size() : next + 2;
        if (line.empty()) {
            break;
        }
        if (++count > limits.maxHeaderCount) {
            result.refusal = 431;
            return result;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length") && !result.hasLength) {
            if (value.empty() || value.size() > 19 ||
                value.find_first_not_of("0123456789") != std::string_view::npos) {
                result.refusal = 400;
                return result;
            }
            result.hasLength = true;
            result.length = std::stoull(std::string(value));
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            result.chunked = value.find("chunked") != std::string_view::npos;
        }
    }
    return result;
}

GuardedSocketStream::GuardedSocketStream(int socket, std::string& pending, std::size_t headLength,
                                         std::uint64_t bodyLimit, const ConnectionLimits& limits)
    : m_socket(socket)
    , m_pending(pending)
    , m_headLeft(headLength)
    , m_bodyLeft(bodyLimit)
    , m_limits(limits) {}

bool GuardedSocketStream::is_readable() const {
    return !m_pending.empty() || Poll(m_socket, POLLIN, m_limits.readTimeout) > 0;
}

bool GuardedSocketStream::is_writable() const {
    return Poll(m_socket, POLLOUT, m_limits.writeTimeout) > 0;
}

ssize_t GuardedSocketStream::read(char* ptr, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (m_headLeft == 0) {
        if (m_bodyLeft == 0) {
            m_cutOff = true;
            return -1;
        }
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_bodyLeft));
    } else {
        size = std::min(size, m_headLeft);
    }
    ssize_t got = 0;
    if (!m_pending.empty()) {
        got = static_cast<ssize_t>(std::min(size, m_pending.size()));
        std::copy_n(m_pending.data(), got, ptr);
        m_pending.erase(0, static_cast<std::size_t>(got));
    } else {
        if (Poll(m_socket, POLLIN, m_limits.readTimeout) <= 0) {
            return -1;
        }
        do {
            got = ::recv(m_socket, ptr, size, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return got;
        }
    }
    if (m_headLeft > 0) {
        m_headLeft -= static_cast<std::size_t>(got);
    } else {
        m_bodyLeft -= static_cast<std::uint64_t>(got);
    }
    return got;
}

ssize_t GuardedSocketStream::write(const char* ptr, size_t size) {
    if (Poll(m_socket, POLLOUT, m_limits.writeTimeout) <= 0) {
        return -1;
    }
    ssize_t put = 0;
    do {
        put = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    return put;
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

WaitResult WaitReadable(int socket, Clock::time_point deadline,
                        const std::function<bool()>& stopping) {
    for (;;) {
        if (stopping()) {
            return WaitResult::Stopped;
        }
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

AddressCounter::Ticket::~Ticket() {
    if (m_owner != nullptr) {
        m_owner->leave(m_address);
    }
}

AddressCounter::Ticket::Ticket(Ticket&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_address(std::move(other.m_address)) {}

AddressCounter::Ticket AddressCounter::enter(const std::string& address) {
    const std::lock_guard lock(m_mutex);
    unsigned& count = m_counts[address];
    if (count >= m_limit) {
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
        if (m_jobs.size() > m_idle && m_workers.size() < m_maxWorkers) {
            m_workers.emplace_back([this] { work(); });
        }
    }
    m_wake.notify_one();
}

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
        if (m_jobs.empty()) {
            return; // stopping, and nothing left to serve
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace trelvo::standin

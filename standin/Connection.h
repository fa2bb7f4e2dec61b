#pragma once
// How the stand-in takes a connection: the head of each request is gathered
// against a deadline and bounded in size and header count before any of it
// is acted on, a body is read only within the limit its route allows, each
// client address may hold only so many connections, and the workers grow
// with the connections up to a bound.

#include "upload/platform/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trelvo::standin {

struct ConnectionLimits {
    // The whole head of a request, from its first byte or from the connection's start.
    std::chrono::milliseconds headTimeout{5000};
    // How long a finished connection may stay idle before its next request.
    std::chrono::milliseconds keepAliveTimeout{5000};
    // Each read of a body and each write of a reply.
    std::chrono::milliseconds readTimeout{5000};
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t maxHeadBytes = std::size_t{16} * 1024;
    std::size_t maxHeaderCount = 100;
    unsigned maxConnectionsPerAddress = 16;
    unsigned maxRequestsPerConnection = 100;
    unsigned maxWorkers = 128;
};

// What the head of a request says, judged before any of its body is read.
// Where its body ends is decided here alone: a head that could be read as
// framing its body in more than one way (a length and chunks, two lengths,
// a coding other than chunked, a folded line, a stray control byte) is
// refused, as its leftover bytes would otherwise be served as a request of
// their own.
struct RequestHead {
    // 0 when the request may go on; otherwise the status to refuse it with.
    int refusal = 0;
    std::string path; // without the query
    bool chunked = false;
    bool hasLength = false;
    std::uint64_t length = 0;
};

// `head` runs through the blank line that ends the headers, or is all there is.
RequestHead InspectRequestHead(std::string_view head, const ConnectionLimits& limits);

// The framing headers of `request` as `head` judged them, so that cpp-httplib
// reads the body exactly as the connection frames it.
void SetFramingHeaders(httplib::Request& request, const RequestHead& head);

// Where the head of the request starting at `bytes` ends (just past its blank
// line), or npos when it has not ended yet.
std::size_t EndOfHead(std::string_view bytes);

// A socket as cpp-httplib reads and writes it, with bytes already taken from
// it replayed first, each wait bounded, and no more of a body handed on than
// `bodyLimit` bytes past the head. The body is framed here, as `framing`
// says: a chunked one is decoded strictly and handed on chunked anew, and
// not one byte past its end is taken from the socket, so that what follows
// stays in `pending` for the next request.
//
// What cpp-httplib writes is gathered and goes out in one send: a reply's
// head and body written apart would leave the body waiting a round trip for
// the head's acknowledgement (Nagle's algorithm, then the client's delayed
// ACK). Gathered bytes go out at flush(), before the stream waits for more of
// the request (a "100 Continue" must reach the client before it sends the
// body), and whenever a long reply has gathered a piece's worth.
class GuardedSocketStream final : public httplib::Stream {
public:
    GuardedSocketStream(int socket, std::string& pending, std::size_t headLength,
                        const RequestHead& framing, std::uint64_t bodyLimit,
                        const ConnectionLimits& limits);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return m_socket; }

    // True once a body ran past its limit and its reading was cut off.
    bool cutOff() const { return m_cutOff; }
    // True once the chunks of a body broke their syntax: nothing written
    // since has gone out, and the connection must end with a refusal.
    bool framingBroken() const { return m_broken; }
    // True once the whole body has been handed on.
    bool bodyFinished() const { return m_bodyEnded && m_body.empty(); }
    // Sends what was written and not yet sent; false when it could not go out.
    bool flush();

private:
    enum class Chunk {
        Size,
        Extension,
        SizeLineEnd,
        Data,
        DataEnd,
        DataLineEnd,
        TrailerStart,
        TrailerName,
        Trailer,
        TrailerLineEnd,
        LastLineEnd,
    };

    ssize_t readBody(char* ptr, size_t size);
    // Takes the next bytes of the body from the connection, as receive() tells.
    ssize_t fill();
    // Decodes chunked bytes into m_body; how many of `raw` belong to the body.
    std::size_t decodeChunks(std::string_view raw);
    ssize_t receive(char* ptr, size_t size);

    int m_socket;
    std::string& m_pending;
    std::size_t m_headLeft;
    std::uint64_t m_bodyLeft;
    const ConnectionLimits& m_limits;
    bool m_cutOff = false;
    bool m_chunked;
    std::uint64_t m_lengthLeft; // of a body with a length
    Chunk m_chunk = Chunk::Size;
    std::uint64_t m_chunkLeft = 0;
    unsigned m_sizeDigits = 0;
    bool m_bodyEnded;
    bool m_endHandedOn = false;
    bool m_atLineStart = true; // of what is handed on next
    bool m_broken = false;
    std::string m_body;    // decoded, not yet handed on
    std::string m_rechunk; // a piece of the body chunked anew, being handed on
    std::string m_unsent;  // written by cpp-httplib, gathered for one send
};

// The client's address as text ("127.0.0.1", "::1"), or "" when unknown.
std::string PeerAddress(int socket);

// Waits until `socket` has bytes to read, it closes, `deadline` passes or
// `stopping` says so, looking again every short while.
enum class WaitResult { Readable, TimedOut, Stopped, Failed };
WaitResult WaitReadable(int socket, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& stopping);

// Writes all of `bytes` within the write time-out; false when it cannot.
bool SendAll(int socket, std::string_view bytes, std::chrono::milliseconds timeout);

// Ends a connection whose request was not read whole: no more is sent, and
// what the client still sends is read and dropped for a short while, so that
// the answer already sent is not lost to a reset while an honest client
// finishes sending before it reads.
void LingeringClose(UniqueFd socket, std::chrono::milliseconds linger);

// Counts the connections of each client address.
class AddressCounter {
public:
    class Ticket {
    public:
        Ticket() = default;
        Ticket(AddressCounter* owner, std::string address)
            : m_owner(owner)
            , m_address(std::move(address)) {}
        ~Ticket();
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        explicit operator bool() const { return m_owner != nullptr; }

    private:
        AddressCounter* m_owner = nullptr;
        std::string m_address;
    };

    explicit AddressCounter(unsigned limit)
        : m_limit(limit) {}
    // An empty ticket when the address holds its limit already.
    Ticket enter(const std::string& address);

private:
    void leave(const std::string& address);

    unsigned m_limit;
    std::mutex m_mutex;
    std::unordered_map<std::string, unsigned> m_counts;
};

// cpp-httplib's task queue that starts a worker only when every one is busy,
// up to `maxWorkers`; further connections wait for the first worker free.
class ElasticPool final : public httplib::TaskQueue {
public:
    explicit ElasticPool(unsigned maxWorkers);
    ~ElasticPool() override;
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void work();

    unsigned m_maxWorkers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_workers;
    unsigned m_idle = 0;
    bool m_stopping = false;
};

} // namespace trelvo::standin

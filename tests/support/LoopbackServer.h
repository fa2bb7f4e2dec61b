#pragma once
// A real TCP server on 127.0.0.1 for tests: it records every request's bytes
// and answers in the way a test asks, faults included. The same server runs
// on POSIX sockets and on Winsock.

#include "tests/support/TestSocket.h"
#include "upload/UploadHost.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::test {

inline const std::string OkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";

struct Behaviour {
    enum class Action {
        Reply,         // read the whole request, answer `reply`
        CloseSilently, // read the whole request, close without a byte
        Reset,         // read the whole request, reset the connection
        ResetEarly,    // reset once `resetAfterBytes` bytes have arrived
        NeverReply,    // read the whole request, then hold the connection open
        Refuse,        // close at once, reading nothing
        AnswerEarly,   // answer `reply` once `resetAfterBytes` bytes have arrived, then close
    };
    Action action = Action::Reply;
    std::string reply = OkReply;
    std::size_t replyPiece = 0;              // > 0: send the reply in pieces this big
    std::chrono::milliseconds pieceDelay{5}; // pause between reply pieces
    bool keepAlive = false;                  // leave the connection open after replying
    // Hold the connection open after replying without reading a byte more,
    // until the server stops: what the client still sends piles up unread.
    bool readsNoMore = false;
    std::size_t resetAfterBytes = 0;
    bool resetAfterReply = false; // end the connection with a reset once the reply is out
    // Sent over and over after `reply`, as fast as the client takes it, until it lets go.
    std::string endlessReply{};
    std::chrono::milliseconds readDelay{0}; // a slow reader pauses between reads
    int receiveBuffer = 0;                  // SO_RCVBUF, 0 leaves the default
    // Reply: once the whole request is in, hold the reply until the test calls
    // releaseReply(), so that the client is surely awaiting it meanwhile.
    bool holdReply = false;
    // With `holdReply`: the connections before this one (counted from 0) are
    // answered at once, so a run can go past its first files to the held one.
    std::size_t holdFromConnection = 0;
};

// Built by a call, not inside a test's table: GCC 12 takes the default member
// values of a designated initializer inside a table for uninitialized
// (-Wmaybe-uninitialized).
inline Behaviour Replying(std::string reply) {
    Behaviour behaviour;
    behaviour.reply = std::move(reply);
    return behaviour;
}

inline Behaviour Acting(Behaviour::Action action, std::size_t resetAfterBytes = 0) {
    Behaviour behaviour;
    behaviour.action = action;
    behaviour.resetAfterBytes = resetAfterBytes;
    return behaviour;
}

class LoopbackServer {
public:
    explicit LoopbackServer(Behaviour behaviour = {});
    // On another loopback address (127.0.0.2, ::1), at `port` or a free one.
    LoopbackServer(Behaviour behaviour, const std::string& host, std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // host:port, as TRELVO_UPLOAD_SERVER takes it.
    std::string endpoint() const {
        const bool v6 = m_host.find(':') != std::string::npos;
        return (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port);
    }
    // The server as a run's job names it.
    UploadEndpoint uploadEndpoint() const {
        return {m_host, static_cast<std::uint16_t>(m_port), endpoint()};
    }

    void setBehaviour(const Behaviour& behaviour);
    // One behaviour per connection from now on, in order; the last one
    // stays for every connection after them.
    void setScript(std::vector<Behaviour> script);
    // How often each file name arrived whole in a request that the server
    // kept: answered with a success, or left unanswered (a close, a reset, a
    // stall), so that the client cannot know. An error answer keeps nothing.
    std::map<std::string, int> stored() const;
    int storedCount(const std::string& fileName) const;
    std::vector<std::string> requests() const; // the bytes of each connection, in order
    std::size_t connections() const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until `done` holds for the bytes of each connection so far.
    bool waitForRequests(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds timeout) const;
    // Waits until the server holds no connection, so that descriptor counts settle.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;
    // True once a connection has been closed by the client while the server held it.
    bool sawClientClose() const { return m_clientClosed.load(); }

    // With `holdReply`: true once a whole request is in and its reply is being
    // held, that is, the client has sent everything and awaits the answer.
    bool waitForHeldReply(std::chrono::milliseconds timeout) const;
    // Lets every held reply go, and every later one pass without waiting.
    void releaseReply();

private:
    void run();
    void serve(TestSocket connection);
    // False when the server stops first.
    bool holdReplyUntilReleased();

    SocketLibrary m_library;
    std::string m_host = "127.0.0.1";
    std::uint16_t m_port = 0;
    TestSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_clientClosed{false};
    std::atomic<bool> m_serving{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Behaviour m_behaviour;
    std::vector<Behaviour> m_script; // the behaviours still to come, in order
    std::vector<std::string> m_requests;
    std::map<std::string, int> m_stored;
    bool m_replyHeld = false;
    bool m_replyReleased = false;
    std::thread m_thread;
};

// Where a setting's value sends uploads, as a program's start-up judges it;
// an endpoint without a host when the value names no server.
inline UploadEndpoint EndpointOf(std::string_view setting) {
    return ParseUploadServerSetting(setting).endpoint;
}

// Open descriptors of this process, to show that nothing leaks.
std::size_t OpenDescriptorCount();

// A file in a fresh temporary folder that is removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string m_path;
};

} // namespace trelvo::test

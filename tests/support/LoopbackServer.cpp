#include "tests/support/LoopbackServer.h"

#include "tests/support/WaitUntil.h"
#include "upload/ReplyReader.h"

#include <algorithm>
#include <string_view>

namespace trelvo::test {
namespace {

constexpr int PollSliceMs = 20;

// Gives npos until the blank line that ends the headers is in. For "POST /
// HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" the headers end at 34, so the size is 34 + 4 + 5 =
// 43. The header name is matched exactly, case included.
std::size_t ExpectedRequestSize(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::string::npos;
    }
    const auto key = bytes.find("Content-Length: ");
    // A match beyond the end of the headers is body text, so the request counts as having no body.
    if (key == std::string::npos || key > end) {
        return end + 4;
    }
    return end + 4 +
           static_cast<std::size_t>(
               std::stoull(bytes.substr(key + 16, bytes.find("\r\n", key) - key - 16)));
}

// The name the request's file part carries.
std::string UploadedFileName(const std::string& bytes) {
    constexpr std::string_view key = "filename=\"";
    const auto at = bytes.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + key.size();
    return bytes.substr(from, bytes.find('"', from) - from);
}

bool KeepsTheFile(const Behaviour& behaviour) {
    switch (behaviour.action) {
    case Behaviour::Action::CloseSilently:
    case Behaviour::Action::Reset:
    case Behaviour::Action::NeverReply:
        return true;
    case Behaviour::Action::Reply: {
        // As a server means its own answer: a success without a marker, read
        // by its framing, so that bytes after its end do not count; one that
        // breaks off has still said success.
        ReplyReader reader;
        reader.feed(behaviour.reply);
        const ReplyVerdict verdict = reader.verdict();
        const bool success = reader.status() >= 200 && reader.status() < 300;
        return success && (verdict == ReplyVerdict::Accepted || verdict == ReplyVerdict::CutShort);
    }
    default:
        return false;
    }
}

} // namespace

// Members are initialised in the order the class declares them: m_port exists before the listener
// is opened and takes the chosen port, and receiveBuffer is read before `behaviour` is moved from.
LoopbackServer::LoopbackServer(Behaviour behaviour)
    : m_listener(ListenOnLoopback(behaviour.receiveBuffer, m_port))
    , m_behaviour(std::move(behaviour)) {
    // Started in the body, when every member that run() uses has been built.
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::LoopbackServer(Behaviour behaviour, const std::string& host, std::uint16_t port)
    : m_host(host)
    , m_port(port)
    , m_listener(ListenOnLoopback(behaviour.receiveBuffer, m_port, host))
    , m_behaviour(std::move(behaviour)) {
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    // Must precede the join: run() and the loops below it end by seeing this flag.
    m_stop = true;
    m_changed.notify_all();
    m_thread.join();
}

// Takes effect with the next connection, since serve() works on its own copy. The listener keeps
// the receiveBuffer it was built with.
void LoopbackServer::setBehaviour(const Behaviour& behaviour) {
    const std::lock_guard lock(m_mutex);
    m_behaviour = behaviour;
}

void LoopbackServer::setScript(std::vector<Behaviour> script) {
    const std::lock_guard lock(m_mutex);
    if (!script.empty()) {
        m_behaviour = script.back();
    }
    m_script = std::move(script);
}

std::map<std::string, int> LoopbackServer::stored() const {
    const std::lock_guard lock(m_mutex);
    return m_stored;
}

int LoopbackServer::storedCount(const std::string& fileName) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_stored.find(fileName);
    return found == m_stored.end() ? 0 : found->second;
}

std::vector<std::string> LoopbackServer::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

// Refused connections count too, because serve() opens the record before it looks at the action.
std::size_t LoopbackServer::connections() const {
    const std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool LoopbackServer::waitForConnections(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

// `done` runs with m_mutex held, so it must not call requests(), connections() or another method
// that locks it.
bool LoopbackServer::waitForRequests(
    const std::function<bool(const std::vector<std::string>&)>& done,
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return done(m_requests); });
}

bool LoopbackServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return !m_serving.load(); }, timeout,
                     std::chrono::milliseconds(PollSliceMs));
}

// m_replyHeld is never cleared, so after the first held reply this returns true at once.
bool LoopbackServer::waitForHeldReply(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_replyHeld; });
}

void LoopbackServer::releaseReply() {
    {
        // Changing the flag under the mutex keeps it from slipping in between the waiter's check
        // and its sleep.
        const std::lock_guard lock(m_mutex);
        m_replyReleased = true;
    }
    m_changed.notify_all();
}

bool LoopbackServer::holdReplyUntilReleased() {
    std::unique_lock lock(m_mutex);
    m_replyHeld = true;
    m_changed.notify_all();
    // The slices let a stopping server end the wait even without a wake-up.
    while (!m_replyReleased && !m_stop) {
        m_changed.wait_for(lock, std::chrono::milliseconds(PollSliceMs));
    }
    return m_replyReleased;
}

void LoopbackServer::run() {
    while (!m_stop) {
        if (!WaitReadable(m_listener, PollSliceMs)) {
            continue;
        }
        // Raised before Accept, so there is no moment when a connection is held while the server
        // looks idle.
        m_serving = true;
        if (TestSocket connection = Accept(m_listener); connection.valid()) {
            serve(std::move(connection));
        }
        m_serving = false;
    }
}

void LoopbackServer::serve(TestSocket connection) {
    Behaviour behaviour;
    std::size_t index = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_script.empty()) {
            behaviour = m_script.front();
            m_script.erase(m_script.begin());
        } else {
            behaviour = m_behaviour;
        }
        index = m_requests.size();
        m_requests.emplace_back();
    }
    m_changed.notify_all();
    if (behaviour.action == Behaviour::Action::Refuse) {
        CloseWithReset(std::move(connection));
        return;
    }

    auto record = [&](std::string_view bytes) {
        const std::lock_guard lock(m_mutex);
        m_requests[index].append(bytes);
    };
    auto received = [&] {
        const std::lock_guard lock(m_mutex);
        return m_requests[index];
    };
    // Reads until `done` says so; false when the client closed or the server stops.
    auto readUntil = [&](auto done) {
        std::vector<char> buffer(std::size_t{64} * 1024);
        while (!m_stop) {
            if (done()) {
                return true;
            }
            if (!WaitReadable(connection, PollSliceMs)) {
                continue;
            }
            if (behaviour.readDelay.count() > 0) {
                std::this_thread::sleep_for(behaviour.readDelay);
            }
            const std::size_t want = behaviour.readDelay.count() > 0 ? 4096 : buffer.size();
            const auto got = Receive(connection, std::span(buffer).first(want));
            if (got <= 0) {
                m_clientClosed = true;
                return false;
            }
            record({buffer.data(), static_cast<std::size_t>(got)});
            m_changed.notify_all();
        }
        return false;
    };
    auto wholeRequest = [&] {
        const std::string bytes = received();
        const auto expected = ExpectedRequestSize(bytes);
        return expected != std::string::npos && bytes.size() >= expected;
    };

    if (behaviour.action == Behaviour::Action::ResetEarly) {
        readUntil([&] { return received().size() >= behaviour.resetAfterBytes; });
        CloseWithReset(std::move(connection));
        return;
    }
    // An early answer comes once part of the request is in; every other one
    // waits for the whole.
    const auto partDone = [&] { return received().size() >= behaviour.resetAfterBytes; };
    const bool early = behaviour.action == Behaviour::Action::AnswerEarly;
    if (!(early ? readUntil(partDone) : readUntil(wholeRequest))) {
        return;
    }
    if (!early && KeepsTheFile(behaviour)) {
        const std::lock_guard lock(m_mutex);
        ++m_stored[UploadedFileName(m_requests[index])];
    }
    switch (behaviour.action) {
    case Behaviour::Action::CloseSilently:
        return;
    case Behaviour::Action::Reset:
        CloseWithReset(std::move(connection));
        return;
    case Behaviour::Action::NeverReply:
        readUntil([] { return false; });
        return;
    default:
        break;
    }

    if (behaviour.holdReply && index >= behaviour.holdFromConnection && !holdReplyUntilReleased()) {
        return;
    }
    const std::string_view reply = behaviour.reply;
    const std::size_t piece = behaviour.replyPiece > 0 ? behaviour.replyPiece : reply.size();
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        if (!SendAll(connection, reply.substr(at, piece))) {
            break;
        }
        if (behaviour.replyPiece > 0) {
            std::this_thread::sleep_for(behaviour.pieceDelay);
        }
    }
    while (!behaviour.endlessReply.empty() && !m_stop &&
           SendAll(connection, behaviour.endlessReply)) {
    }
    if (behaviour.readsNoMore) {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(PollSliceMs));
        }
    }
    if (behaviour.keepAlive) {
        // Like a production server: hold the connection until the client lets go.
        readUntil([] { return false; });
    }
    if (behaviour.resetAfterReply) {
        CloseWithReset(std::move(connection));
        return;
    }
    CloseGracefully(std::move(connection));
}

} // namespace trelvo::test

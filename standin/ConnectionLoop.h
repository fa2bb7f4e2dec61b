#pragma once
// The stand-in's own connection loop on cpp-httplib's server. cpp-httplib
// 0.11 reads a request's headers with a time-out for each read only, takes
// any number of them, reads a body announced as too large to its end before
// refusing it and caps no client's connections. So each connection is served
// here instead: the head is gathered and judged first, and cpp-httplib's own
// request handling gets a stream that holds only what may be read.

#include "standin/StandinService.h"

#include <atomic>
#include <httplib.h>

namespace trelvo::standin {

class StandinService::Server : public httplib::Server {
public:
    explicit Server(StandinService& owner)
        : m_owner(owner) {}

    using httplib::Server::process_request;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};

    // cpp-httplib listens with a backlog of 5: a burst of new clients beyond that has its
    // connections dropped and retried a second later. Listening again only widens the queue.
    void widenBacklog();

    void serveConnection(UniqueFd connection);

private:
    enum class Head { Complete, TooLarge, TimedOut, Gone };

    bool process_and_close_socket(socket_t sock) override;
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    Head readHead(int sock, std::string& pending, std::size_t& length,
                  std::chrono::steady_clock::time_point deadline) const;
    void refuse(UniqueFd sock, int status, std::string_view path, std::chrono::milliseconds linger,
                const std::string& address);

    StandinService& m_owner;
};

// True when the body of the request this thread serves ran past its limit and
// was cut off, as opposed to one that broke off.
bool BodyWasCutOff();

} // namespace trelvo::standin

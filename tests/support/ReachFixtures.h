#pragma once
// What the reach tests and benchmark stand the engine against on POSIX: a
// loopback address that stays silent, and a real HTTP proxy.

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSocket.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trelvo::test {

// A listener on 127.0.0.2 at `port` whose backlog is full: on loopback the
// only address that stays silent, its SYNs dropped as a firewall drops them.
// Throws when the backlog cannot be filled.
class SilentListener {
public:
    explicit SilentListener(std::uint16_t port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

private:
    TestSocket m_listener;
    std::vector<TestSocket> m_fillers;
};

// tinyproxy on 127.0.0.1 with a configuration of its own in `dir`, stopped by
// its process id.
class Tinyproxy {
public:
    explicit Tinyproxy(const TempDir& dir);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool running() const;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    bool ready() const;

    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

} // namespace trelvo::test

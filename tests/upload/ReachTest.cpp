// Reaching the server: every address of its name, IPv6, and HTTP proxies.
// Everything here runs on loopback; the resolver is a stand-in.

#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingView.h"
#include "upload/ProxyRules.h"
#include "upload/UploadFile.h"
#include "upload/UploadRequest.h"
#include "upload/platform/NameLookup.h"
#include "upload/platform/Platform.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include "tests/support/ReachFixtures.h"
#endif

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using platform::IpAddress;
using test::Behaviour;
using test::LoopbackServer;
using test::RecordingView;

const TransferTimeouts ShortTimeouts{5s, 2s, 2s};
const std::string FileBytes(30000, 'p');

// The stand-in resolver's answer for every name; set before a transfer starts
// the look-up's thread, read only by that thread.
std::vector<IpAddress> g_answer;

class StandInResolver {
public:
    explicit StandInResolver(std::vector<IpAddress> answer) {
        g_answer = std::move(answer);
        platform::SetNameLookupForTesting(
            [](const std::string&) { return platform::LookupAnswer{g_answer}; });
    }
    ~StandInResolver() { platform::SetNameLookupForTesting(nullptr); }
    StandInResolver(const StandInResolver&) = delete;
    StandInResolver& operator=(const StandInResolver&) = delete;
};

const IpAddress Loopback1 = IpAddress::V4(127, 0, 0, 1);
const IpAddress Loopback2 = IpAddress::V4(127, 0, 0, 2);
const IpAddress Loopback3 = IpAddress::V4(127, 0, 0, 3);

class ReachTest : public testing::Test {
protected:
    // The server as a program's start-up judges it, with the proxy that
    // `proxies` name for it.
    TransferOutcome upload(const std::string& server, const ProxySettings& proxies = {}) {
        EndpointSetting setting = ParseUploadServerSetting(server);
        EXPECT_TRUE(setting.usable()) << setting.error;
        ProxyChoice choice = ChooseProxy(setting.endpoint.host, setting.endpoint.port, proxies);
        EXPECT_TRUE(choice.error.empty()) << choice.error;
        setting.endpoint.proxy = choice.proxy;
        RecordingView view;
        return TransferFile(view, setting.endpoint, "ann", "secret", m_path, m_abort,
                            ShortTimeouts);
    }
    // The bytes a server must receive for the file, sent to `authority`.
    std::string expected(const std::string& authority, const RequestOptions& base = {}) const {
        RequestOptions options = base;
        options.host = authority;
        const auto request = BuildUploadRequest(m_path, "ann", "secret", FileBytes.size(), options);
        return request.header + request.bodyPrefix + FileBytes + request.bodySuffix;
    }
    static std::string received(const LoopbackServer& server) {
        EXPECT_TRUE(server.waitForConnections(1, 5s));
        EXPECT_TRUE(server.waitUntilIdle(5s));
        const auto requests = server.requests();
        return requests.empty() ? std::string() : requests.front();
    }

    test::TempDir m_dir;
    std::string m_path = m_dir.write("a.jpg", FileBytes);
    std::atomic<bool> m_abort{false};
};

TEST_F(ReachTest, ASecondAddressIsTriedAfterARefusingOne) {
    LoopbackServer server;
    // Nothing listens on 127.0.0.2 at the server's port: refused at once.
    const StandInResolver resolver({Loopback2, Loopback1});
    const auto outcome = upload("two.test:" + std::to_string(server.port()));
    EXPECT_EQ(outcome.kind, FileOutcome::Accepted) << to_string(outcome);
    EXPECT_EQ(received(server), expected("two.test:" + std::to_string(server.port())));
}

#ifndef _WIN32
TEST_F(ReachTest, ASecondAddressIsTriedAfterASilentOne) {
    LoopbackServer server;
    const test::SilentListener silent(server.port());
    const StandInResolver resolver({Loopback2, Loopback1});
    const auto outcome = upload("two.test:" + std::to_string(server.port()));
    EXPECT_EQ(outcome.kind, FileOutcome::Accepted) << to_string(outcome);
    EXPECT_EQ(server.connections(), 1U);
}
#endif

TEST_F(ReachTest, WhenEveryAddressFailsTheMessageNamesThemAll) {
    const StandInResolver resolver({Loopback2, Loopback3});
    const auto outcome = upload("two.test:9");
    EXPECT_EQ(outcome.kind, FileOutcome::NoConnection);
    EXPECT_EQ(to_string(outcome),
              "no connection to the server (tried two.test:9 at 127.0.0.2:9, 127.0.0.3:9)");
}

TEST_F(ReachTest, AnIpv6ServerIsReachedAndKeepsItsBrackets) {
    std::optional<LoopbackServer> server;
    try {
        server.emplace(Behaviour{}, "::1");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "this machine has no ::1";
    }
    const std::string authority = server->endpoint(); // [::1]:port
    const auto outcome = upload(authority);
    EXPECT_EQ(outcome.kind, FileOutcome::Accepted) << to_string(outcome);
    EXPECT_EQ(received(*server), expected(authority));

    // A name whose only address is ::1.
    const StandInResolver resolver({IpAddress::V6Loopback()});
    const std::string named = "six.test:" + std::to_string(server->port());
    EXPECT_EQ(upload(named).kind, FileOutcome::Accepted);
}

TEST(ConnectionOrder, TheFamiliesTakeTurnsFromTheResolversFirst) {
    const IpAddress six = IpAddress::V6Loopback();
    EXPECT_EQ(platform::InterleaveFamilies({six, six, Loopback1, Loopback2}),
              (std::vector<IpAddress>{six, Loopback1, six, Loopback2}));
    EXPECT_EQ(platform::InterleaveFamilies({Loopback1, Loopback2, Loopback3, six}),
              (std::vector<IpAddress>{Loopback1, six, Loopback2, Loopback3}));
    EXPECT_EQ(to_string(six, 80), "[::1]:80");
}

// Through an HTTP proxy: the loopback server stands in for the proxy and
// records exactly what it is sent. The server's name is never looked up.
TEST_F(ReachTest, AProxyGetsTheAbsoluteFormAndItsLogin) {
    LoopbackServer proxy;
    ProxySettings proxies;
    proxies.http_proxy = "http://proxy%20user:s%40cret@" + proxy.endpoint();
    const auto outcome = upload("upload.test:8080", proxies);
    EXPECT_EQ(outcome.kind, FileOutcome::Accepted) << to_string(outcome);
    RequestOptions viaProxy;
    viaProxy.throughProxy = true;
    // "proxy user:s@cret"
    viaProxy.proxyAuthorization = "Basic cHJveHkgdXNlcjpzQGNyZXQ=";
    const std::string bytes = received(proxy);
    EXPECT_EQ(bytes, expected("upload.test:8080", viaProxy));
    EXPECT_TRUE(bytes.starts_with(
        "POST http://upload.test:8080/quickuploaddesktop.php HTTP/1.1\r\nHost: upload.test:8080\r\n"
        "Proxy-Authorization: Basic cHJveHkgdXNlcjpzQGNyZXQ=\r\n"));
}

TEST_F(ReachTest, AProxyThatAsksForALoginIsNamed) {
    LoopbackServer proxy(Behaviour{.reply = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                            "Proxy-Authenticate: Basic realm=\"office\"\r\n"
                                            "Content-Length: 0\r\n\r\n"});
    ProxySettings proxies;
    proxies.http_proxy = proxy.endpoint();
    const auto outcome = upload("upload.test:80", proxies);
    EXPECT_EQ(outcome.kind, FileOutcome::ProxyLoginRequired);
    EXPECT_EQ(to_string(outcome.kind), "the proxy asks for a login");
}

TEST_F(ReachTest, AProxyThatIsDownIsNamedNotTheServer) {
    LoopbackServer origin;
    // Nothing listens on 127.0.0.2 at that port: the proxy refuses.
    ProxySettings proxies;
    proxies.http_proxy = "http://u:pw@127.0.0.2:" + std::to_string(origin.port());
    const auto outcome = upload(origin.endpoint(), proxies);
    EXPECT_EQ(outcome.kind, FileOutcome::ProxyUnreachable);
    const std::string text = to_string(outcome);
    EXPECT_EQ(text, "the proxy cannot be reached (tried the proxy 127.0.0.2:" +
                        std::to_string(origin.port()) + ")");
    EXPECT_EQ(text.find("pw"), std::string::npos) << "the proxy's password must not be shown";
    EXPECT_EQ(origin.connections(), 0U);
}

TEST_F(ReachTest, ANoProxyMatchGoesDirect) {
    LoopbackServer origin;
    ProxySettings proxies;
    proxies.http_proxy = "http://127.0.0.2:" + std::to_string(origin.port());
    proxies.no_proxy = "example.com, 127.0.0.1";
    const auto outcome = upload(origin.endpoint(), proxies);
    EXPECT_EQ(outcome.kind, FileOutcome::Accepted) << to_string(outcome);
    EXPECT_EQ(received(origin), expected(origin.endpoint()));
}

#ifndef _WIN32
TEST_F(ReachTest, TheFileArrivesWholeThroughARealProxy) {
    const test::Tinyproxy tinyproxy(m_dir);
    ASSERT_TRUE(tinyproxy.running())
        << "tinyproxy did not start (scripts/install-deps installs it)";
    LoopbackServer origin;
    ProxySettings proxies;
    proxies.http_proxy = tinyproxy.url();
    const auto outcome = upload(origin.endpoint(), proxies);
    EXPECT_EQ(outcome.kind, FileOutcome::Accepted) << to_string(outcome);
    const std::string bytes = received(origin);
    // The proxy rewrites the head (origin form, Via, Connection: close); the
    // body reaches the server byte for byte.
    const std::string direct = expected(origin.endpoint());
    const auto body = [](const std::string& request) {
        const auto end = request.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : request.substr(end + 4);
    };
    EXPECT_TRUE(bytes.starts_with("POST /quickuploaddesktop.php HTTP/1.1\r\n"))
        << bytes.substr(0, 200);
    EXPECT_NE(bytes.find("Via: "), std::string::npos);
    EXPECT_EQ(body(bytes), body(direct));
}
#endif

} // namespace
} // namespace trelvo

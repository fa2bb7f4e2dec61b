#pragma once
// The stand-in upload service: the upload form target, the account page and
// the gallery, on cpp-httplib. The same routes serve a socket or, through
// handle(), a request held in memory, so tests and fuzzers need no network.

#include "standin/AccountStore.h"
#include "standin/Connection.h"
#include "standin/LoginGate.h"
#include "standin/UploadStore.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace trelvo::standin {

inline constexpr std::string_view UploadRoute = "/quickuploaddesktop.php";
inline constexpr std::string_view AccountRoute = "/createaccount.php";
inline constexpr std::string_view FilesRoute = "/files/";
inline constexpr std::string_view ErrorMarker = "TGERROR";
inline constexpr std::string_view ProcessMarker = "PROCESS";
inline constexpr std::uint64_t DefaultMaxUploadBytes = 64ull * 1024 * 1024;

struct StandinSettings {
    std::filesystem::path store;
    std::filesystem::path accounts; // empty: DefaultAccountsFile(store)
    std::uint64_t maxUploadBytes = DefaultMaxUploadBytes;
    HashCost hashCost = HashCost::Interactive;
    // How long an idle HTTP/1.1 connection is kept open for the next request.
    std::chrono::seconds keepAliveTimeout{5};
    // Time-outs, header bounds, connections per address and workers; the
    // keep-alive time-out above takes the place of the one in here.
    ConnectionLimits connections{};
    // Remembered logins, the bound on costly checks and the back-off.
    LoginGateSettings logins{};
    // Account creations per client address: a burst, then one each interval.
    unsigned accountBurst = 6;
    std::chrono::seconds accountInterval{10};
    // One line per request, never a password; called from the serving threads. Fixed before the
    // service is made, so that no serving thread ever sees it change.
    std::function<void(const std::string&)> logger{};
};

// "<store>.accounts", beside the store so that no route can ever serve it.
std::filesystem::path DefaultAccountsFile(const std::filesystem::path& store);

class StandinService {
public:
    explicit StandinService(StandinSettings settings);
    ~StandinService();
    StandinService(const StandinService&) = delete;
    StandinService& operator=(const StandinService&) = delete;

    // Creates the store; false with `error` set when it cannot.
    bool prepare(std::string& error);

    // Binds to `host`:`port`; port 0 picks a free one. Returns the port, or
    // -1 when the address cannot be had.
    int bind(const std::string& host, int port);
    // Serves until stop(); call after bind().
    bool run();
    // Safe from any thread, also before run() has started.
    void stop();
    // True once run() accepts connections.
    bool isRunning() const;
    // Serves a connection accepted elsewhere as run() serves each of its own,
    // on the calling thread; only while run() serves. A test can so hand it a
    // socket that shows how each reply goes out.
    void serve(UniqueFd connection);

    // One request's bytes in, the reply's bytes out.
    std::string handle(std::string_view request);

    const AccountStore& accounts() const { return m_accounts; }
    const UploadStore& uploads() const { return m_uploads; }
    const StandinSettings& settings() const { return m_settings; }

private:
    class Server;
    struct Upload;

    // Each group of routes is registered from its own file.
    void addRoutes();
    void routeUploads(httplib::Server& server);
    void routeAccountPage(httplib::Server& server);
    void routeGallery(httplib::Server& server);
    void routeStoredFiles(httplib::Server& server);

    void serveUpload(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
    void judgeUpload(Upload& upload, httplib::Response& res);
    void serveAccountForm(const httplib::Request& req, httplib::Response& res);

    // The most body bytes a request for `path` may carry.
    std::uint64_t bodyLimitFor(std::string_view path) const;
    // The whole answer to a request refused before its route ran.
    std::string refusal(int status, std::string_view path) const;
    void log(const std::string& line) const;

    StandinSettings m_settings;
    AccountStore m_accounts;
    UploadStore m_uploads;
    LoginGate m_logins;
    AddressRateLimit m_accountRate;
    AddressCounter m_connections;
    std::unique_ptr<Server> m_server;
};

} // namespace trelvo::standin

// The service's lifecycle: what it holds, the routes it registers, and how
// it is bound, run and stopped from any thread. The connection loop, the
// replies and each group of routes live in files of their own.

#include "standin/StandinService.h"

#include "standin/ConnectionLoop.h"
#include "standin/Replies.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace trelvo::standin {
namespace {

// Room for the login fields, the part headers and the closing field around the picture.
constexpr std::uint64_t FormAllowance = std::uint64_t{64} * 1024;
// Bodies of anything but an upload: the account form and less.
constexpr std::uint64_t SmallBodyBytes = std::uint64_t{64} * 1024;

} // namespace

std::filesystem::path DefaultAccountsFile(const std::filesystem::path& store) {
    std::filesystem::path folder = store;
    if (!folder.has_filename()) {
        folder = folder.parent_path();
    }
    folder += ".accounts";
    return folder;
}

StandinService::StandinService(StandinSettings settings)
    : m_settings(std::move(settings))
    , m_accounts(m_settings.accounts.empty() ? DefaultAccountsFile(m_settings.store)
                                             : m_settings.accounts,
                 m_settings.hashCost)
    , m_uploads(m_settings.store)
    , m_logins(m_settings.logins)
    , m_accountRate(m_settings.accountBurst, m_settings.accountInterval)
    , m_connections(m_settings.connections.maxConnectionsPerAddress)
    , m_server(std::make_unique<Server>(*this)) {
    m_settings.connections.keepAliveTimeout = m_settings.keepAliveTimeout;
    m_server->set_payload_max_length(static_cast<std::size_t>(bodyLimitFor(UploadRoute)));
    m_server->set_keep_alive_timeout(static_cast<time_t>(m_settings.keepAliveTimeout.count()));
    const unsigned workers = m_settings.connections.maxWorkers;
    // cpp-httplib takes the queue over and deletes it when it stops listening.
    m_server->new_task_queue = [workers]() -> httplib::TaskQueue* {
        return new ElasticPool(workers);
    };
    addRoutes();
}

StandinService::~StandinService() {
    stop();
}

bool StandinService::prepare(std::string& error) {
    return m_uploads.prepare(error);
}

void StandinService::log(const std::string& line) const {
    if (m_settings.logger) {
        m_settings.logger(line);
    }
}

std::uint64_t StandinService::bodyLimitFor(std::string_view path) const {
    if (path != UploadRoute) {
        return SmallBodyBytes;
    }
    const std::uint64_t largest = std::numeric_limits<std::size_t>::max() - FormAllowance;
    return std::min(m_settings.maxUploadBytes, largest) + FormAllowance;
}

std::string StandinService::refusal(int status, std::string_view path) const {
    return RefusalReply(status, path, m_settings.maxUploadBytes);
}

void StandinService::addRoutes() {
    routeUploads(*m_server);
    routeAccountPage(*m_server);
    routeGallery(*m_server);
    routeStoredFiles(*m_server);
    AnswerErrors(*m_server, m_settings.maxUploadBytes);
    m_server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        log(req.remote_addr + " " + Printable(req.method, LoggedTextBytes) + " " +
            Printable(req.path, LoggedTextBytes) + " " + std::to_string(res.status));
    });
}

int StandinService::bind(const std::string& host, int port) {
    const int bound = port == 0 ? m_server->bind_to_any_port(host)
                                : (m_server->bind_to_port(host, port) ? port : -1);
    if (bound > 0) {
        m_server->widenBacklog();
    }
    return bound;
}

bool StandinService::run() {
    m_server->running = true;
    bool served = true;
    if (!m_server->stopRequested) {
        served = m_server->listen_after_bind();
    }
    m_server->running = false;
    return served;
}

void StandinService::stop() {
    m_server->stopRequested = true;
    // A run() that has begun but not yet listens is waited for, so the stop is never lost.
    while (m_server->running && !m_server->is_running()) {
        std::this_thread::yield();
    }
    if (m_server->is_running()) {
        m_server->stop();
    }
}

bool StandinService::isRunning() const {
    return m_server->is_running();
}

void StandinService::serve(UniqueFd connection) {
    m_server->serveConnection(std::move(connection));
}

} // namespace trelvo::standin

#include "standin/StandinService.h"

#include "standin/Html.h"
#include "standin/SafeFileName.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <httplib.h>
#include <limits>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace trelvo::standin {
namespace {

// Room for the login fields, the part headers and the closing field around the picture.
constexpr std::uint64_t FormAllowance = std::uint64_t{64} * 1024;
constexpr std::size_t MaxLoginFieldBytes = 4096;
constexpr std::size_t FileReadPiece = std::size_t{64} * 1024;
// Larger stored files go out in pieces rather than through one buffer.
constexpr std::size_t WholeFileReplyBytes = std::size_t{1024} * 1024;

const char* PageSecurityPolicy = "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                                 "form-action 'self'; frame-ancestors 'none'";

void SetPage(httplib::Response& res, int status, std::string_view title,
             std::string_view bodyHtml) {
    res.status = status;
    res.set_header("Content-Security-Policy", PageSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(Page(title, bodyHtml), "text/html; charset=utf-8");
}

// The uploader reads nothing of a reply but these markers; the text around them is for people.
void ReplyAccepted(httplib::Response& res) {
    SetPage(res, 200, "Upload", "<p>Upload received.</p>");
}

void ReplyLoginRejected(httplib::Response& res) {
    SetPage(res, 403, "Upload",
            std::string("<p>") + std::string(ErrorMarker) + ": Invalid username or password.</p>");
}

void ReplyProcessingError(httplib::Response& res, int status, std::string_view reason) {
    SetPage(res, status, "Upload",
            "<p>" + std::string(ErrorMarker) + " " + std::string(ProcessMarker) + ": " +
                HtmlEscape(reason) + "</p>");
}

// A login that failed too often is told to come back later; the uploader
// reports it as a processing error, which it is, rather than as a wrong password.
void ReplyWaiting(httplib::Response& res, std::chrono::seconds wait) {
    ReplyProcessingError(
        res, 429, "Too many failed logins; try again in " + std::to_string(wait.count()) + " s.");
    res.set_header("Retry-After", std::to_string(wait.count()));
}

std::string TooLargeReason(std::uint64_t limit) {
    return "The picture is larger than the limit of " + std::to_string(limit) + " bytes.";
}

// Client text on its way to a terminal: no control bytes.
std::string Printable(std::string_view text) {
    std::string printable;
    for (const char c : text.substr(0, 256)) {
        const auto byte = static_cast<unsigned char>(c);
        printable += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    return printable;
}

std::string_view ContentTypeOf(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string extension(dot == std::string_view::npos ? std::string_view()
                                                        : name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (extension == "jpg" || extension == "jpeg" || extension == "jpe") {
        return "image/jpeg";
    }
    if (extension == "png") {
        return "image/png";
    }
    if (extension == "bmp") {
        return "image/bmp";
    }
    if (extension == "gif") {
        return "image/gif";
    }
    if (extension == "webp") {
        return "image/webp";
    }
    return {};
}

std::string FormatSize(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    constexpr std::uint64_t KiB = 1024;
    constexpr std::uint64_t MiB = KiB * KiB;
    if (bytes < MiB) {
        return std::to_string((bytes + KiB / 2) / KiB) + " KiB";
    }
    return std::to_string((bytes + MiB / 2) / MiB) + " MiB";
}

const char* StatusText(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// The HTTP layer never saw these requests, so their answers are put together here,
// with the same page and headers a route would give them.
std::string RawReply(int status, std::string_view body) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nContent-Security-Policy: " + PageSecurityPolicy +
                        "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store"
                        "\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

// Only a form sent from one of this service's own pages is taken: a page
// elsewhere cannot make a visitor's browser create accounts here.
bool FromThisService(const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    if (host.empty()) {
        return false;
    }
    const std::string self = "http://" + host;
    if (req.has_header("Origin")) {
        return req.get_header_value("Origin") == self;
    }
    const std::string referer = req.get_header_value("Referer");
    return referer == self || referer.starts_with(self + "/");
}

// The refused connection waits this long for the client to finish sending
// before it is closed, so that its answer is not lost to a reset.
constexpr auto RefusalLinger = std::chrono::milliseconds(2000);
constexpr auto BusyLinger = std::chrono::milliseconds(200);
// Bodies of anything but an upload: the account form and less.
constexpr std::uint64_t SmallBodyBytes = std::uint64_t{64} * 1024;

// The stream of the request this thread serves, so that a route can tell a body
// cut off at its limit from one that broke off.
thread_local const GuardedSocketStream* CurrentStream = nullptr;

bool BodyWasCutOff() {
    return CurrentStream != nullptr && CurrentStream->cutOff();
}

// A request held in memory in place of a socket.
class MemoryStream : public httplib::Stream {
public:
    explicit MemoryStream(std::string_view input)
        : m_input(input) {}

    bool is_readable() const override { return m_position < m_input.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t count = std::min(size, m_input.size() - m_position);
        std::copy_n(m_input.data() + m_position, count, ptr);
        m_position += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* ptr, size_t size) override {
        m_output.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string takeOutput() { return std::move(m_output); }

private:
    std::string_view m_input;
    std::size_t m_position = 0;
    std::string m_output;
};

} // namespace

// cpp-httplib 0.11 reads a request's headers with a time-out for each read
// only, takes any number of them, reads a body announced as too large to its
// end before refusing it and caps no client's connections. So each connection
// is served here instead: the head is gathered and judged first, and
// cpp-httplib's own request handling gets a stream that holds only what may
// be read.
class StandinService::Server : public httplib::Server {
public:
    explicit Server(StandinService& owner)
        : m_owner(owner) {}

    using httplib::Server::process_request;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};

    // cpp-httplib listens with a backlog of 5: a burst of new clients beyond that has its
    // connections dropped and retried a second later. Listening again only widens the queue.
    void widenBacklog() {
        if (svr_sock_ != INVALID_SOCKET) {
            ::listen(svr_sock_, SOMAXCONN);
        }
    }

private:
    enum class Head { Complete, TooLarge, TimedOut, Gone };

    bool process_and_close_socket(socket_t sock) override {
        serveConnection(UniqueFd(sock));
        return true;
    }

    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    void refuse(UniqueFd sock, int status, std::string_view path, std::chrono::milliseconds linger,
                const std::string& address) {
        SendAll(sock.get(), m_owner.refusal(status, path),
                m_owner.m_settings.connections.writeTimeout);
        m_owner.log(address + " refused " + std::to_string(status) + " " + Printable(path));
        LingeringClose(std::move(sock), linger);
    }

    Head readHead(int sock, std::string& pending, std::size_t& length,
                  std::chrono::steady_clock::time_point deadline) const {
        const std::size_t most = m_owner.m_settings.connections.maxHeadBytes;
        std::array<char, 4096> buffer{};
        for (;;) {
            length = EndOfHead(pending);
            if (length != std::string::npos) {
                return Head::Complete;
            }
            if (pending.size() > most) {
                return Head::TooLarge;
            }
            const WaitResult waited = WaitReadable(sock, deadline, [this] { return stopping(); });
            if (waited != WaitResult::Readable) {
                return waited == WaitResult::TimedOut ? Head::TimedOut : Head::Gone;
            }
            const ssize_t got =
                ::recv(sock, buffer.data(), std::min(buffer.size(), most + 1 - pending.size()), 0);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                return Head::Gone;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    void serveConnection(UniqueFd connection) {
        const int sock = connection.get();
        const ConnectionLimits& limits = m_owner.m_settings.connections;
        const std::string address = PeerAddress(sock);
        const auto ticket = m_owner.m_connections.enter(address);
        if (!ticket) {
            refuse(std::move(connection), 503, {}, BusyLinger, address);
            return;
        }
        std::string pending;
        for (unsigned served = 0; served < limits.maxRequestsPerConnection && !stopping();
             ++served) {
            const auto idle = served == 0 ? limits.headTimeout : limits.keepAliveTimeout;
            if (pending.empty() &&
                WaitReadable(sock, std::chrono::steady_clock::now() + idle,
                             [this] { return stopping(); }) != WaitResult::Readable) {
                break;
            }
            std::size_t headLength = 0;
            const Head head = readHead(sock, pending, headLength,
                                       std::chrono::steady_clock::now() + limits.headTimeout);
            if (head == Head::Gone) {
                break;
            }
            const RequestHead judged = InspectRequestHead(pending, limits);
            if (head != Head::Complete || judged.refusal != 0) {
                const int status = head == Head::TimedOut   ? 408
                                   : head == Head::TooLarge ? 431
                                                            : judged.refusal;
                refuse(std::move(connection), status, judged.path, RefusalLinger, address);
                return;
            }
            const std::uint64_t bodyLimit = m_owner.bodyLimitFor(judged.path);
            if (judged.hasLength && judged.length > bodyLimit) {
                // Refused before a byte of the body is read.
                refuse(std::move(connection), 413, judged.path, RefusalLinger, address);
                return;
            }
            GuardedSocketStream stream(sock, pending, headLength, bodyLimit, limits);
            const bool last = served + 1 == limits.maxRequestsPerConnection;
            bool closed = false;
            CurrentStream = &stream;
            const bool answered = process_request(stream, last, closed, nullptr);
            CurrentStream = nullptr;
            if (stream.cutOff()) {
                LingeringClose(std::move(connection), RefusalLinger);
                return;
            }
            if (!answered || closed) {
                break;
            }
        }
        ::shutdown(sock, SHUT_RDWR);
    }

    StandinService& m_owner;
};

// One upload request as its parts go by.
struct StandinService::Upload {
    enum class Part { Other, User, Password, File };

    Upload(StandinService& owner, std::string from)
        : service(owner)
        , address(std::move(from)) {}

    StandinService& service;
    std::string address;
    Part part = Part::Other;
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool sawFile = false;
    bool malformed = false;
    bool tooLarge = false;
    bool storageFailed = false;
    std::string rawName;
    std::optional<StagedFile> staged;
    std::uint64_t size = 0;
    std::optional<LoginVerdict> login;

    const LoginVerdict& checkLogin() {
        if (!login) {
            login = user && password
                        ? service.m_logins.check(
                              address, *user, *password,
                              [this] { return service.m_accounts.verify(*user, *password); })
                        : LoginVerdict{};
        }
        return *login;
    }

    bool begin(const httplib::MultipartFormData& header) {
        part = Part::Other;
        if (header.name == "fld1" || header.name == "fld2") {
            auto& field = header.name == "fld1" ? user : password;
            malformed = malformed || field.has_value();
            field.emplace();
            part = header.name == "fld1" ? Part::User : Part::Password;
        } else if (header.name == "uploadedfile") {
            if (sawFile) {
                malformed = true;
                staged.reset();
                return true;
            }
            sawFile = true;
            rawName = header.filename;
            part = Part::File;
            // Known to be refused: the bytes are read and dropped, not stored.
            if (user && password && checkLogin().kind != LoginVerdict::Kind::Accepted) {
                return true;
            }
            staged = service.m_uploads.stage();
            storageFailed = !staged;
        }
        return true;
    }

    // Never stops the reading: the whole request is taken in, so the
    // uploader gets its answer instead of a connection reset.
    bool receive(const char* data, std::size_t length) {
        switch (part) {
        case Part::User:
        case Part::Password: {
            auto& field = part == Part::User ? *user : *password;
            if (field.size() + length > MaxLoginFieldBytes) {
                malformed = true;
            } else {
                field.append(data, length);
            }
            break;
        }
        case Part::File:
            size += length;
            if (size > service.m_settings.maxUploadBytes) {
                tooLarge = true;
                staged.reset();
            } else if (staged && !staged->write(std::span<const char>(data, length))) {
                storageFailed = true;
                staged.reset();
            }
            break;
        case Part::Other:
            break;
        }
        return true;
    }
};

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
        return new ElasticPool(workers); // NOLINT(cppcoreguidelines-owning-memory)
    };
    addRoutes();
}

StandinService::~StandinService() {
    stop();
}

bool StandinService::prepare(std::string& error) {
    return m_uploads.prepare(error);
}

void StandinService::setLogger(std::function<void(const std::string&)> logger) {
    m_logger = std::move(logger);
}

void StandinService::log(const std::string& line) const {
    if (m_logger) {
        m_logger(line);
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
    httplib::Response res;
    const std::string reason = status == 413   ? TooLargeReason(m_settings.maxUploadBytes)
                               : status == 431 ? std::string("The request has too many headers.")
                               : status == 408 ? std::string("The request came too slowly.")
                               : status == 503
                                   ? std::string("Too many connections from this address.")
                                   : std::string("The request could not be read.");
    if (path == UploadRoute) {
        ReplyProcessingError(res, status, reason);
    } else {
        SetPage(res, status, "Error",
                "<p>" + HtmlEscape(reason) + "</p><p><a href=\"/\">Uploaded pictures</a></p>");
    }
    return RawReply(status, res.body);
}

void StandinService::addRoutes() {
    routeUploads();
    routeAccountPage();
    routeGallery();
    routeStoredFiles();
    answerErrors();
    m_server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        log(req.remote_addr + " " + Printable(req.method) + " " + Printable(req.path) + " " +
            std::to_string(res.status));
    });
}

void StandinService::routeUploads() {
    m_server->Post(R"(/quickuploaddesktop\.php)",
                   [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { serveUpload(req, res, reader); });
}

void StandinService::serveUpload(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) {
        reader([](const char*, std::size_t) { return true; });
        ReplyProcessingError(res, 400, "The request is not a multipart form.");
        return;
    }
    Upload upload(*this, req.remote_addr);
    const bool read =
        reader([&](const httplib::MultipartFormData& header) { return upload.begin(header); },
               [&](const char* data, std::size_t length) { return upload.receive(data, length); });
    if (!read && (res.status == 413 || BodyWasCutOff())) {
        // Announced as larger than the limit, or sent in pieces past it: the rest is not read.
        ReplyProcessingError(res, 413, TooLargeReason(m_settings.maxUploadBytes));
        log("upload refused: too large");
        return;
    }
    if (!read) {
        ReplyProcessingError(res, 400, "The form could not be read.");
        log("upload refused: unreadable form");
        return;
    }
    judgeUpload(upload, res);
}

void StandinService::judgeUpload(Upload& upload, httplib::Response& res) {
    const std::string who = upload.user ? Printable(*upload.user) : std::string("?");
    if (!upload.user || !upload.password || !upload.sawFile || upload.malformed) {
        ReplyProcessingError(res, 400, "The form lacks a part or holds one twice.");
        log("upload refused: incomplete form");
        return;
    }
    const LoginVerdict& login = upload.checkLogin();
    if (login.kind == LoginVerdict::Kind::Waiting) {
        ReplyWaiting(res, login.retryAfter);
        log("upload refused: logins for " + who + " from " + upload.address + " wait " +
            std::to_string(login.retryAfter.count()) + " s");
        return;
    }
    if (login.kind != LoginVerdict::Kind::Accepted) {
        ReplyLoginRejected(res);
        log("upload refused: bad login for " + who);
        return;
    }
    if (upload.tooLarge) {
        ReplyProcessingError(res, 413, TooLargeReason(m_settings.maxUploadBytes));
        log("upload refused: too large, from " + who);
        return;
    }
    const std::string name = SafeFileName(DecodeFileNameParameter(upload.rawName));
    if (name.empty()) {
        ReplyProcessingError(res, 400, "The picture has no file name.");
        log("upload refused: no file name, from " + who);
        return;
    }
    const auto stored = upload.staged && !upload.storageFailed
                            ? m_uploads.publish(*upload.staged, *upload.user, name)
                            : std::nullopt;
    if (!stored) {
        ReplyProcessingError(res, 500, "The picture could not be stored.");
        log("upload failed: cannot store " + Printable(name) + " for " + who);
        return;
    }
    ReplyAccepted(res);
    log("stored " + who + "/" + Printable(*stored) + " (" + std::to_string(upload.size) +
        " bytes)");
}

void StandinService::routeAccountPage() {
    m_server->Get(R"(/createaccount\.php)", [](const httplib::Request&, httplib::Response& res) {
        SetPage(
            res, 200, "Create an account",
            "<h1>Create an account</h1>\n"
            "<form method=\"post\" action=\"/createaccount.php\">"
            "<label>User name <input name=\"user\" required maxlength=\"64\" "
            "pattern=\"[A-Za-z0-9_][A-Za-z0-9._\\-]*\" autocomplete=\"username\"></label>"
            "<label>Password <input type=\"password\" name=\"password\" required minlength=\"8\" "
            "autocomplete=\"new-password\"></label>"
            "<label>Password again <input type=\"password\" name=\"confirm\" required "
            "minlength=\"8\" "
            "autocomplete=\"new-password\"></label>"
            "<button type=\"submit\">Create account</button></form>\n"
            "<p><a href=\"/\">Uploaded pictures</a></p>");
    });
    m_server->Post(R"(/createaccount\.php)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       serveAccountForm(req, res);
                   });
}

void StandinService::serveAccountForm(const httplib::Request& req, httplib::Response& res) {
    const std::string back =
        "<p><a href=\"/createaccount.php\">Back</a> · <a href=\"/\">Uploaded pictures</a></p>";
    if (!FromThisService(req)) {
        SetPage(res, 403, "Create an account",
                "<p>Accounts are created from this service's own page.</p>" + back);
        log(req.remote_addr + " account form refused: not from this service's page");
        return;
    }
    if (const auto wait = m_accountRate.take(req.remote_addr); wait.count() > 0) {
        SetPage(res, 429, "Create an account",
                "<p>Too many accounts from this address; try again in " +
                    std::to_string(wait.count()) + " s.</p>" + back);
        res.set_header("Retry-After", std::to_string(wait.count()));
        log(req.remote_addr + " account form refused: too many");
        return;
    }
    // From the body only: a password in the address would end up in logs and histories.
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto field = [&form](const char* name) {
        const auto found = form.find(name);
        return found == form.end() ? std::string() : found->second;
    };
    const std::string user = field("user");
    const std::string password = field("password");
    if (password != field("confirm")) {
        SetPage(res, 400, "Create an account", "<p>The two passwords differ.</p>" + back);
        return;
    }
    AddAccountResult result = AddAccountResult::StorageError;
    m_logins.runCostly([&] { result = m_accounts.add(user, password); });
    const int status = result == AddAccountResult::Added          ? 200
                       : result == AddAccountResult::Exists       ? 409
                       : result == AddAccountResult::StorageError ? 500
                                                                  : 400;
    if (result != AddAccountResult::Added) {
        SetPage(res, status, "Create an account",
                "<p>" + HtmlEscape(Describe(result)) + "</p>" + back);
        return;
    }
    SetPage(res, status, "Create an account",
            "<h1>Account created</h1><p>Pictures uploaded as <b>" + HtmlEscape(user) +
                "</b> show in the <a href=\"/\">gallery</a>.</p>");
    log("account created: " + Printable(user));
}

void StandinService::routeGallery() {
    m_server->Get("/", [this](const httplib::Request&, httplib::Response& res) {
        std::string body = "<h1>Uploaded pictures</h1>\n<p><a href=\"/createaccount.php\">Create "
                           "an account</a></p>\n";
        const auto users = m_accounts.users();
        if (users.empty()) {
            body += "<p>No accounts yet.</p>\n";
        }
        for (const auto& user : users) {
            body += "<h2>" + HtmlEscape(user) + "</h2>\n";
            const auto files = m_uploads.list(user);
            if (files.empty()) {
                body += "<p>Nothing uploaded yet.</p>\n";
                continue;
            }
            body += "<ul class=\"pictures\">\n";
            for (const auto& file : files) {
                const std::string url = std::string(FilesRoute) + UrlEncodeSegment(user) + "/" +
                                        UrlEncodeSegment(file.name);
                const std::string name = HtmlEscape(file.name);
                body += "<li><a href=\"" + url + "\">";
                if (!ContentTypeOf(file.name).empty()) {
                    body += "<img src=\"";
                    body += url;
                    body += "\" alt=\"";
                    body += name;
                    body += "\" loading=\"lazy\">";
                }
                body += name + "</a> (" + FormatSize(file.size) + ")</li>\n";
            }
            body += "</ul>\n";
        }
        SetPage(res, 200, "Uploaded pictures", body);
    });
}

void StandinService::routeStoredFiles() {
    m_server->Get(
        R"(/files/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string user = req.matches[1];
            const std::string name = req.matches[2];
            auto file = std::make_shared<UniqueFd>(m_uploads.open(user, name));
            struct stat info {};
            if (!*file || ::fstat(file->get(), &info) != 0) {
                res.status = 404;
                return;
            }
            std::string_view type = ContentTypeOf(name);
            if (type.empty()) {
                // Not a picture: the browser saves it instead of showing it.
                type = "application/octet-stream";
                res.set_header("Content-Disposition",
                               "attachment; filename*=UTF-8''" + UrlEncodeSegment(name));
            }
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Content-Security-Policy", "default-src 'none'");
            const auto size = static_cast<std::size_t>(info.st_size);
            if (size <= WholeFileReplyBytes) {
                std::string bytes(size, '\0');
                if (::pread(file->get(), bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
                    res.status = 500;
                    return;
                }
                res.set_content(bytes, std::string(type));
                return;
            }
            res.set_content_provider(
                size, std::string(type),
                [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::array<char, FileReadPiece> buffer{};
                    const ssize_t got =
                        ::pread(file->get(), buffer.data(), std::min(length, buffer.size()),
                                static_cast<off_t>(offset));
                    if (got <= 0) {
                        return false;
                    }
                    return sink.write(buffer.data(), static_cast<std::size_t>(got));
                });
        });
}

void StandinService::answerErrors() {
    m_server->set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            if (req.path == UploadRoute) {
                // Refused by the HTTP layer before the handler ran: too large or malformed.
                ReplyProcessingError(res, res.status,
                                     res.status == 413
                                         ? TooLargeReason(m_settings.maxUploadBytes)
                                         : std::string("The request could not be read."));
                return httplib::Server::HandlerResponse::Handled;
            }
            const std::string text =
                res.status == 404 ? "Not found." : "The request could not be served.";
            SetPage(res, res.status, text,
                    "<p>" + text + "</p><p><a href=\"/\">Uploaded pictures</a></p>");
            return httplib::Server::HandlerResponse::Handled;
        }));

    m_server->set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, const std::exception_ptr&) {
            if (req.path == UploadRoute) {
                ReplyProcessingError(res, 500, "The request could not be processed.");
            } else {
                SetPage(res, 500, "Error", "<p>The request could not be served.</p>");
            }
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

std::string StandinService::handle(std::string_view request) {
    const RequestHead head = InspectRequestHead(request, m_settings.connections);
    if (head.refusal != 0) {
        return refusal(head.refusal, head.path);
    }
    if (head.hasLength && head.length > bodyLimitFor(head.path)) {
        return refusal(413, head.path);
    }
    MemoryStream stream(request);
    bool closed = false;
    m_server->process_request(stream, true, closed, nullptr);
    return stream.takeOutput();
}

} // namespace trelvo::standin

#include "StandinService.h"

#include "Html.h"
#include "SafeFileName.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <httplib.h>
#include <limits>
#include <optional>
#include <thread>
#include <unistd.h>

namespace trelvo::standin {
namespace {

// Room for the login fields, the part headers and the closing field around the picture.
constexpr std::uint64_t FormAllowance = 64 * 1024;
constexpr std::size_t MaxLoginFieldBytes = 4096;
constexpr std::size_t FileReadPiece = 64 * 1024;
// Larger stored files go out in pieces rather than through one buffer.
constexpr std::size_t WholeFileReplyBytes = 1024 * 1024;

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
    if (bytes < 1024 * 1024) {
        return std::to_string((bytes + 512) / 1024) + " KiB";
    }
    return std::to_string((bytes + 512 * 1024) / (1024 * 1024)) + " MiB";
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

class StandinService::Server : public httplib::Server {
public:
    using httplib::Server::process_request;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
};

// One upload request as its parts go by.
struct StandinService::Upload {
    enum class Part { Other, User, Password, File };

    explicit Upload(const StandinService& owner)
        : service(owner) {}

    const StandinService& service;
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
    std::optional<bool> loginOk;

    bool loginAccepted() {
        if (!loginOk) {
            loginOk = user && password && service.m_accounts.verify(*user, *password);
        }
        return *loginOk;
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
            if (user && password && !loginAccepted()) {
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
    , m_server(std::make_unique<Server>()) {
    const std::uint64_t largest = std::numeric_limits<std::size_t>::max() - FormAllowance;
    m_server->set_payload_max_length(
        static_cast<std::size_t>(std::min(m_settings.maxUploadBytes, largest) + FormAllowance));
    m_server->set_keep_alive_timeout(static_cast<time_t>(m_settings.keepAliveTimeout.count()));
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

void StandinService::addRoutes() {
    auto& server = *m_server;

    server.Post(R"(/quickuploaddesktop\.php)", [this](const httplib::Request& req,
                                                      httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
        if (!req.is_multipart_form_data()) {
            reader([](const char*, std::size_t) { return true; });
            ReplyProcessingError(res, 400, "The request is not a multipart form.");
            return;
        }
        Upload upload(*this);
        const bool read = reader(
            [&](const httplib::MultipartFormData& header) { return upload.begin(header); },
            [&](const char* data, std::size_t length) { return upload.receive(data, length); });
        const std::string who = upload.user ? Printable(*upload.user) : std::string("?");
        if (!read && res.status == 413) {
            // Announced as larger than the limit: cpp-httplib skipped the body unread.
            ReplyProcessingError(res, 413, TooLargeReason(m_settings.maxUploadBytes));
            log("upload refused: too large");
            return;
        }
        if (!read) {
            ReplyProcessingError(res, 400, "The form could not be read.");
            log("upload refused: unreadable form");
            return;
        }
        if (!upload.user || !upload.password || !upload.sawFile || upload.malformed) {
            ReplyProcessingError(res, 400, "The form lacks a part or holds one twice.");
            log("upload refused: incomplete form");
            return;
        }
        if (!upload.loginAccepted()) {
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
    });

    server.Get(R"(/createaccount\.php)", [](const httplib::Request&, httplib::Response& res) {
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

    server.Post(R"(/createaccount\.php)", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
        const std::string user = req.get_param_value("user");
        const std::string password = req.get_param_value("password");
        const std::string confirm = req.get_param_value("confirm");
        const std::string back =
            "<p><a href=\"/createaccount.php\">Back</a> · <a href=\"/\">Uploaded pictures</a></p>";
        if (password != confirm) {
            SetPage(res, 400, "Create an account", "<p>The two passwords differ.</p>" + back);
            return;
        }
        const AddAccountResult result = m_accounts.add(user, password);
        const int status = result == AddAccountResult::Added          ? 200
                           : result == AddAccountResult::Exists       ? 409
                           : result == AddAccountResult::StorageError ? 500
                                                                      : 400;
        std::string body = "<p>" + HtmlEscape(Describe(result)) + "</p>";
        if (result == AddAccountResult::Added) {
            body = "<h1>Account created</h1><p>Pictures uploaded as <b>" + HtmlEscape(user) +
                   "</b> show in the <a href=\"/\">gallery</a>.</p>";
            log("account created: " + user);
        }
        SetPage(res, status, "Create an account",
                body + (result == AddAccountResult::Added ? "" : back));
    });

    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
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
                    body += "<img src=\"" + url + "\" alt=\"" + name + "\" loading=\"lazy\">";
                }
                body += name + "</a> (" + FormatSize(file.size) + ")</li>\n";
            }
            body += "</ul>\n";
        }
        SetPage(res, 200, "Uploaded pictures", body);
    });

    server.Get(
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
                res.set_content(std::move(bytes), std::string(type));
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

    server.set_error_handler(httplib::Server::HandlerWithResponse(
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

    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
            if (req.path == UploadRoute) {
                ReplyProcessingError(res, 500, "The request could not be processed.");
            } else {
                SetPage(res, 500, "Error", "<p>The request could not be served.</p>");
            }
        });

    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        log(req.remote_addr + " " + Printable(req.method) + " " + Printable(req.path) + " " +
            std::to_string(res.status));
    });
}

int StandinService::bind(const std::string& host, int port) {
    if (port == 0) {
        return m_server->bind_to_any_port(host);
    }
    return m_server->bind_to_port(host, port) ? port : -1;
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
    MemoryStream stream(request);
    bool closed = false;
    m_server->process_request(stream, true, closed, nullptr);
    return stream.takeOutput();
}

} // namespace trelvo::standin

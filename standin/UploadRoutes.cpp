// The upload form target: the multipart form is read as its parts go by, so
// that a picture is staged on disk rather than held in memory, a login known
// to be refused stores nothing, and whatever happens the whole request is
// read and answered with the markers the uploader understands.

#include "standin/ConnectionLoop.h"
#include "standin/Replies.h"
#include "standin/SafeFileName.h"
#include "standin/StandinService.h"

#include <optional>
#include <span>

namespace trelvo::standin {
namespace {

// Login fields are held in memory, so this bounds what each can take up.
constexpr std::size_t MaxLoginFieldBytes = 4096;

} // namespace

// One upload request as its parts go by.
struct StandinService::Upload {
    // Other marks a part whose bytes are read and dropped.
    enum class Part { Other, User, Password, File };

    Upload(StandinService& owner, std::string from)
        : service(owner)
        , address(std::move(from)) {}

    StandinService& service;
    std::string address;
    Part part = Part::Other;
    // Empty until the part is seen, which keeps a missing field apart from one sent with no text.
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool sawFile = false;
    // These flags only record what went wrong while the body is still being read; judgeUpload
    // turns them into a reply afterwards.
    bool malformed = false;
    bool tooLarge = false;
    bool storageFailed = false;
    std::string rawName;
    // Holds nothing once the picture is not to be stored, and receive() then merely counts its
    // bytes.
    std::optional<StagedFile> staged;
    std::uint64_t size = 0;
    std::optional<LoginVerdict> login;

    // The verdict is kept, so one request asks the login gate once even though both begin() and
    // judgeUpload call this. The password check is passed as a callable, which leaves running it
    // to the gate.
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
            // A repeated field overwrites the first, perhaps after a login was checked with the
            // old value. Marking the form malformed keeps that verdict from being used, as
            // judgeUpload looks at this flag first.
            malformed = malformed || field.has_value();
            field.emplace();
            part = header.name == "fld1" ? Part::User : Part::Password;
        } else if (header.name == "uploadedfile") {
            if (sawFile) {
                malformed = true;
                // With a second picture the first is dropped too, and `part` is still Other, so
                // the bytes that follow are ignored.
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
            // Also reached when a login field has not arrived yet; the picture is then staged
            // first and the login checked in judgeUpload.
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
            // begin() fills the optional before it sets `part`, so there is a string to refer to.
            auto& field = part == Part::User ? *user : *password;
            // A field may come in several pieces, so the sum is tested: 4000 bytes held and 97
            // more make 4097, one too many.
            if (field.size() + length > MaxLoginFieldBytes) {
                malformed = true;
            } else {
                field.append(data, length);
            }
            break;
        }
        case Part::File:
            // Counted before the test and whether or not the bytes are stored, so a picture of
            // exactly the limit passes.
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

void StandinService::routeUploads(httplib::Server& server) {
    // The pattern is a regular expression, hence the escaped dot; it must name the same path as
    // UploadRoute, which the error replies compare against.
    server.Post(R"(/quickuploaddesktop\.php)",
                [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { serveUpload(req, res, reader); });
}

void StandinService::serveUpload(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) {
        // The body is still read to its end, so that the client is ready to take the reply.
        reader([](const char*, std::size_t) { return true; });
        ReplyProcessingError(res, 400, "The request is not a multipart form.");
        return;
    }
    Upload upload(*this, req.remote_addr);
    // The first callback opens a part and the second gets its bytes, in one or more pieces. Both
    // use `upload` by reference, which holds because they run only during this call.
    const bool read =
        reader([&](const httplib::MultipartFormData& header) { return upload.begin(header); },
               [&](const char* data, std::size_t length) { return upload.receive(data, length); });
    if (!read && (res.status == 413 || BodyWasCutOff())) {
        // Announced as larger than the limit, or sent in pieces past it: the rest is not read.
        ReplyProcessingError(res, 413, TooLargeReason(m_settings.maxUploadBytes));
        log("upload refused: too large");
        return;
    }
    // Must follow the size test, which would otherwise be hidden behind this more general answer.
    if (!read) {
        ReplyProcessingError(res, 400, "The form could not be read.");
        log("upload refused: unreadable form");
        return;
    }
    judgeUpload(upload, res);
}

void StandinService::judgeUpload(Upload& upload, httplib::Response& res) {
    const std::string who =
        upload.user ? Printable(*upload.user, LoggedTextBytes) : std::string("?");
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
        log("upload failed: cannot store " + Printable(name, LoggedTextBytes) + " for " + who);
        return;
    }
    ReplyAccepted(res);
    log("stored " + who + "/" + Printable(*stored, LoggedTextBytes) + " (" +
        std::to_string(upload.size) + " bytes)");
}

} // namespace trelvo::standin

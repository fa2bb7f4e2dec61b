#include "upload/UploadFile.h"

#include "upload/DelimiterScan.h"
#include "upload/UploadRequest.h"
#include "upload/platform/Platform.h"

#include <array>
#include <optional>
#include <vector>

namespace trelvo {
namespace {

using platform::IoStatus;
using Clock = std::chrono::steady_clock;

// The status of a proxy that wants a login before it forwards anything.
constexpr int ProxyAuthenticationRequired = 407;

// Byte counts are for views that show a rate; more often is not seen.
constexpr std::chrono::milliseconds BytesSentInterval{5};

int ProgressAfter(int base, std::uint64_t sent, std::uint64_t size) {
    // Exact in integers; 8 * sent cannot overflow for any file a disk holds.
    const auto eighths = static_cast<int>((sent * 8) / size);
    return base + 1 + eighths;
}

TransferOutcome SendFailed(IoStatus status) {
    switch (status) {
    case IoStatus::Aborted:
        return {FileOutcome::CancelledWhileSending};
    case IoStatus::TimedOut:
        return {FileOutcome::TimedOut};
    default:
        return {FileOutcome::CutShort};
    }
}

// One file's exchange, step by step. A step that ends the file early says
// how; otherwise the next one follows.
class FileTransfer {
public:
    using Ended = std::optional<TransferOutcome>;

    FileTransfer(UploadView& view, const std::atomic<bool>& abort, const TransferOptions& options)
        : m_view(view)
        , m_abort(abort)
        , m_options(options)
        , m_pieceSize(options.pieceSize > 0 ? options.pieceSize : PieceSize) {}

    TransferOutcome run(std::string_view userName, std::string_view password,
                        const std::filesystem::path& path) {
        const platform::SocketStartup startup;
        if (auto ended = openAndMeasure(path)) {
            return *ended;
        }
        if (auto ended = chooseBoundary(userName, password)) {
            return *ended;
        }
        const EndpointSetting setting = UploadServerSetting();
        if (!setting.usable()) {
            // Never the real service in place of a server the setting fails to name.
            return {FileOutcome::NoConnection};
        }
        RequestOptions head;
        head.host = setting.endpoint.authority;
        head.boundary = m_boundary;
        if (setting.endpoint.proxy) {
            head.throughProxy = true;
            head.proxyAuthorization = setting.endpoint.proxy->authorization;
        }
        const UploadRequest request = BuildUploadRequest(path, userName, password, m_size, head);
        if (auto ended = connect(setting.endpoint)) {
            return *ended;
        }
        m_base = m_view.progressPosition();
        m_shown = m_base;
        if (auto ended = sendHead(request)) {
            return *ended;
        }
        if (auto ended = sendBody()) {
            return *ended;
        }
        if (auto ended = sendTail(request)) {
            return *ended;
        }
        ReplyReader reply;
        const IoStatus end = readReply(reply);
        TransferOutcome outcome = judge(reply, end);
        if (setting.endpoint.proxy && outcome.kind == FileOutcome::HttpError &&
            outcome.httpStatus == ProxyAuthenticationRequired) {
            outcome.kind = FileOutcome::ProxyLoginRequired;
        }
        return outcome;
    }

private:
    Ended openAndMeasure(const std::filesystem::path& path) {
        m_file = platform::InputFile::open(path);
        if (!m_file) {
            return TransferOutcome{FileOutcome::NotReadable};
        }
        const auto size = m_file->size();
        if (!size) {
            return TransferOutcome{FileOutcome::NotReadable};
        }
        m_size = *size;
        return std::nullopt;
    }

    // The file is never held whole: it is scanned in blocks, then sent in pieces.
    Ended chooseBoundary(std::string_view userName, std::string_view password) {
        bool aborted = false;
        auto boundary =
            ChooseBoundary(ConvertToAnsi(userName), ConvertToAnsi(password),
                           [&](const std::string& delimiter) -> std::optional<bool> {
                               switch (ScanFileFor(*m_file, m_size, delimiter, m_abort)) {
                               case FileScan::Found:
                                   return true;
                               case FileScan::Absent:
                                   return false;
                               case FileScan::Aborted:
                                   aborted = true;
                                   break;
                               case FileScan::Unreadable:
                                   break;
                               }
                               return std::nullopt;
                           });
        if (aborted) {
            return TransferOutcome{FileOutcome::CancelledWhileSending};
        }
        if (!boundary) {
            return TransferOutcome{FileOutcome::NotReadable};
        }
        m_boundary = std::move(*boundary);
        return std::nullopt;
    }

    // Straight to the server, or to the proxy that the endpoint names. A
    // failure says what was tried, so the user knows whether to look at the
    // proxy or at the service.
    Ended connect(const UploadEndpoint& endpoint) {
        const bool viaProxy = endpoint.proxy.has_value();
        const std::string& host = viaProxy ? endpoint.proxy->host : endpoint.host;
        const std::uint16_t port = viaProxy ? endpoint.proxy->port : endpoint.port;
        std::vector<platform::IpAddress> tried;
        const IoStatus status =
            m_connection.connect(host, port, m_options.timeouts.connect, m_abort, &tried);
        if (status == IoStatus::Ok) {
            return std::nullopt;
        }
        if (status == IoStatus::Aborted) {
            return TransferOutcome{FileOutcome::CancelledWhileSending};
        }
        TransferOutcome outcome{viaProxy                       ? FileOutcome::ProxyUnreachable
                                : status == IoStatus::TimedOut ? FileOutcome::TimedOut
                                                               : FileOutcome::NoConnection};
        const bool bracketed = !viaProxy && endpoint.host.find(':') != std::string::npos;
        const std::string name = viaProxy
                                     ? endpoint.proxy->name
                                     : (bracketed ? "[" + endpoint.host + "]" : endpoint.host) +
                                           ":" + std::to_string(port);
        outcome.tried = viaProxy ? "the proxy " + name : name;
        if (tried.empty()) {
            outcome.tried += status == IoStatus::TimedOut ? ", still being looked up"
                                                          : ", which names no address";
        } else if (tried.size() > 1 || platform::to_string(tried.front(), port) != name) {
            for (std::size_t i = 0; i < tried.size(); ++i) {
                outcome.tried += (i == 0 ? " at " : ", ") + platform::to_string(tried[i], port);
            }
        }
        return outcome;
    }

    IoStatus send(std::string_view bytes) {
        return m_connection.sendAll(std::span<const char>(bytes.data(), bytes.size()),
                                    m_options.timeouts.sendStall, m_abort);
    }

    Ended sendHead(const UploadRequest& request) {
        for (const std::string_view block :
             {std::string_view(request.header), std::string_view(request.bodyPrefix)}) {
            if (const auto status = send(block); status != IoStatus::Ok) {
                return SendFailed(status);
            }
        }
        show(m_base + 1);
        return std::nullopt;
    }

    // A file that shrinks or breaks under us fails the upload: a body shorter
    // than its Content-Length must not reach the server complete.
    Ended sendPiece(std::size_t length) {
        if constexpr (platform::HasSendFromFile) {
            // The same piece, without copying it through the program.
            const auto status =
                m_connection.sendFromFile(*m_file, length, m_options.timeouts.sendStall, m_abort);
            if (status == IoStatus::Ok) {
                return std::nullopt;
            }
            if (status == IoStatus::Failed && m_file->size() != m_size) {
                return TransferOutcome{FileOutcome::NotReadable};
            }
            return SendFailed(status);
        } else {
            m_piece.resize(m_pieceSize);
            std::size_t have = 0;
            while (have < length) {
                const auto got =
                    m_file->read(std::span<char>(m_piece).subspan(have, length - have));
                if (!got || *got == 0) {
                    return TransferOutcome{FileOutcome::NotReadable};
                }
                have += *got;
            }
            if (const auto status = send(std::string_view(m_piece.data(), length));
                status != IoStatus::Ok) {
                return SendFailed(status);
            }
            return std::nullopt;
        }
    }

    Ended sendBody() {
        std::uint64_t sent = 0;
        std::uint64_t reported = 0;
        auto lastReport = Clock::now();
        while (sent < m_size) {
            if (m_abort.load()) {
                break;
            }
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_pieceSize, m_size - sent));
            if (auto ended = sendPiece(length)) {
                return ended;
            }
            sent += length;
            show(ProgressAfter(m_base, sent, m_size));
            const auto now = Clock::now();
            if (sent == m_size || now - lastReport >= BytesSentInterval) {
                m_view.bytesSent(sent, m_size);
                reported = sent;
                lastReport = now;
            }
        }
        if (reported != sent) {
            m_view.bytesSent(sent, m_size);
        }
        if (m_abort.load()) {
            return TransferOutcome{FileOutcome::CancelledWhileSending};
        }
        // A file that grew while it was sent is still being written: what went
        // out is only its beginning, and must not be taken for the picture.
        if (m_file->size() != m_size) {
            return TransferOutcome{FileOutcome::NotReadable};
        }
        return std::nullopt;
    }

    Ended sendTail(const UploadRequest& request) {
        show(m_base + 9);
        if (const auto status = send(request.bodySuffix); status != IoStatus::Ok) {
            return SendFailed(status);
        }
        return std::nullopt;
    }

    // Reads until the reply's framing or the server's close ends it. The whole
    // reply must come within the reply time-out of the last byte sent, so a
    // server that drips its answer cannot hold the run for longer.
    IoStatus readReply(ReplyReader& reply) {
        const auto deadline = Clock::now() + m_options.timeouts.reply;
        const std::atomic<bool>* abort = m_options.abortEndsReplyWait ? &m_abort : nullptr;
        std::array<char, ReplyReadSize> buffer{};
        IoStatus status = IoStatus::Ok;
        while (!reply.complete()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                status = IoStatus::TimedOut;
                break;
            }
            std::size_t received = 0;
            status = m_connection.receive(buffer, received, left, abort);
            if (status != IoStatus::Ok) {
                break;
            }
            reply.feed(std::string_view(buffer.data(), received));
        }
        m_connection.close();
        show(m_base + ProgressUnitsPerFile);
        return status;
    }

    TransferOutcome judge(const ReplyReader& reply, IoStatus end) {
        const int status = reply.status();
        if (end == IoStatus::Aborted) {
            return {FileOutcome::AnswerNotAwaited, status};
        }
        if (end == IoStatus::TimedOut) {
            return {FileOutcome::TimedOut, status};
        }
        // A reset ends the reading as a close does; the framing tells a reply
        // that was whole from one that broke off.
        switch (reply.verdict()) {
        case ReplyVerdict::Accepted:
            return {FileOutcome::Accepted, status};
        case ReplyVerdict::LoginRejected:
            m_view.showMessage(LoginRejectedMessage, StatusCaption);
            return {FileOutcome::LoginRejected, status};
        case ReplyVerdict::ProcessingError:
            m_view.showMessage(ProcessingErrorMessage, StatusCaption);
            return {FileOutcome::ProcessingError, status};
        case ReplyVerdict::Redirect:
            return {FileOutcome::Redirect, status};
        case ReplyVerdict::HttpError:
            return {FileOutcome::HttpError, status};
        case ReplyVerdict::CutShort:
            break;
        }
        return {FileOutcome::CutShort, status};
    }

    // The view is called only when what it shows changes: a position equal
    // to the one shown would cost the user-interface thread a round trip.
    void show(int position) {
        if (position != m_shown) {
            m_view.setProgressPosition(position);
            m_shown = position;
        }
    }

    UploadView& m_view;
    const std::atomic<bool>& m_abort;
    const TransferOptions& m_options;
    const std::size_t m_pieceSize;

    std::optional<platform::InputFile> m_file;
    std::uint64_t m_size = 0;
    std::string m_boundary;
    platform::TcpConnection m_connection;
    std::vector<char> m_piece; // only where the system cannot send from the file
    int m_base = 0;
    int m_shown = 0;
};

} // namespace

TransferOutcome TransferFile(UploadView& view, std::string_view userName, std::string_view password,
                             const std::filesystem::path& path, const std::atomic<bool>& abort,
                             const TransferOptions& options) {
    return FileTransfer(view, abort, options).run(userName, password, path);
}

// The copies are the caller's gift: the worker hands over fresh ones per file.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool UploadFile(UploadView& view, std::string userName, std::string password,
                const std::filesystem::path& path, const std::atomic<bool>& abort,
                const TransferOptions& options) {
    return TransferFile(view, userName, password, path, abort, options).accepted();
}

} // namespace trelvo

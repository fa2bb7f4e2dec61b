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

    FileTransfer(RunObserver& observer, std::size_t index, const std::atomic<bool>& abort,
                 const TransferOptions& options)
        : m_observer(observer)
        , m_index(index)
        , m_abort(abort)
        , m_options(options)
        , m_pieceSize(options.pieceSize > 0 ? options.pieceSize : PieceSize) {}

    TransferOutcome run(const UploadEndpoint& endpoint, std::string_view userName,
                        std::string_view password, const std::filesystem::path& path) {
        const platform::SocketStartup startup;
        if (auto ended = openAndMeasure(path)) {
            return *ended;
        }
        if (auto ended = chooseBoundary(userName, password)) {
            return *ended;
        }
        if (endpoint.host.empty()) {
            // Never the real service in place of a server the setting fails to name.
            return {FileOutcome::NoConnection};
        }
        const UploadRequest request =
            BuildUploadRequest(path, userName, password, m_size, {endpoint.authority, m_boundary});
        if (auto ended = connect(endpoint)) {
            return *ended;
        }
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
        return judge(reply, end);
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

    Ended connect(const UploadEndpoint& endpoint) {
        m_observer.phaseChanged(m_index, TransferPhase::Connecting);
        switch (m_connection.connect(endpoint.host, endpoint.port, m_options.timeouts.connect,
                                     m_abort)) {
        case IoStatus::Ok:
            return std::nullopt;
        case IoStatus::Aborted:
            return TransferOutcome{FileOutcome::CancelledWhileSending};
        case IoStatus::TimedOut:
            return TransferOutcome{FileOutcome::TimedOut};
        default:
            return TransferOutcome{FileOutcome::NoConnection};
        }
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
        m_observer.phaseChanged(m_index, TransferPhase::Sending);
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
            m_observer.bytesSent(sent, m_size);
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
        m_observer.phaseChanged(m_index, TransferPhase::AwaitingReply);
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
        m_observer.phaseChanged(m_index, TransferPhase::ReplyRead);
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
            return {FileOutcome::LoginRejected, status};
        case ReplyVerdict::ProcessingError:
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

    RunObserver& m_observer;
    const std::size_t m_index;
    const std::atomic<bool>& m_abort;
    const TransferOptions& m_options;
    const std::size_t m_pieceSize;

    std::optional<platform::InputFile> m_file;
    std::uint64_t m_size = 0;
    std::string m_boundary;
    platform::TcpConnection m_connection;
    std::vector<char> m_piece; // only where the system cannot send from the file
};

} // namespace

TransferOutcome TransferFile(RunObserver& observer, const UploadEndpoint& endpoint,
                             std::string_view userName, std::string_view password,
                             const std::filesystem::path& path, const std::atomic<bool>& abort,
                             const TransferOptions& options, std::size_t index) {
    return FileTransfer(observer, index, abort, options).run(endpoint, userName, password, path);
}

// The copies are the caller's gift: the worker hands over fresh ones per file.
// NOLINTBEGIN(performance-unnecessary-value-param)
bool UploadFile(RunObserver& observer, const UploadEndpoint& endpoint, std::string userName,
                std::string password, const std::filesystem::path& path,
                const std::atomic<bool>& abort, const TransferOptions& options) {
    return TransferFile(observer, endpoint, userName, password, path, abort, options).accepted();
}
// NOLINTEND(performance-unnecessary-value-param)

} // namespace trelvo

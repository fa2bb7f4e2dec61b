#include "upload/UploadFile.h"

#include "upload/DelimiterScan.h"
#include "upload/RetryPolicy.h"
#include "upload/SendableFile.h"
#include "upload/UploadRequest.h"
#include "upload/platform/Platform.h"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>
#include <vector>

namespace trelvo {
namespace {

using platform::IoStatus;
using Clock = std::chrono::steady_clock;

// The status of a proxy that wants a login before it forwards anything.
constexpr int ProxyAuthenticationRequired = 407;

// What is scanned before the connection: most pictures whole, and the first
// byte still goes out at once.
constexpr std::uint64_t ScanBeforeConnecting = std::uint64_t{1} << 20;

// Requests for one file, each with a new boundary after its delimiter turned
// up late. A second is all a real picture needs; the limit only ends a loop.
constexpr int MaxAttempts = 8;

// How often, in bytes of the body sent, the server is looked at for an
// answer that comes before it has the whole file: a look per piece was a
// third of the system calls of a send in the dialog's small pieces.
constexpr std::uint64_t AnswerLookInterval = ScanBlockSize;

// Bytes that are no HTTP reply are judged once they are seen: no close or
// time-out makes them one. What the server sends with them still counts for
// its markers.
constexpr std::chrono::milliseconds NotHttpLinger{250};

TransferOutcome SendFailed(IoStatus status) {
    switch (status) {
    case IoStatus::Aborted:
        return {FileOutcome::CancelledWhileSending};
    case IoStatus::TimedOut:
        return {FileOutcome::TimedOut};
    default: // broken off, or Answered: what the server said is read next
        return {FileOutcome::CutShort};
    }
}

// One file's exchange, step by step. A step that ends the file early says
// how; otherwise the next one follows.
class FileTransfer {
public:
    using Ended = std::optional<TransferOutcome>;

    FileTransfer(RunObserver& observer, std::size_t index, const std::atomic<bool>& abort,
                 const std::atomic<bool>* stopSending, const TransferOptions& options)
        : m_observer(observer)
        , m_index(index)
        , m_abort(stopSending != nullptr ? AbortSignal(abort, *stopSending) : AbortSignal(abort))
        , m_cancel(abort)
        , m_options(options)
        , m_pieceSize(options.pieceSize > 0 ? options.pieceSize : PieceSize) {}

    TransferOutcome run(const UploadEndpoint& endpoint, std::string_view userName,
                        std::string_view password, const std::filesystem::path& path) {
        TransferOutcome outcome = exchange(endpoint, userName, password, path);
        outcome.sent = m_sent;
        return outcome;
    }

private:
    TransferOutcome exchange(const UploadEndpoint& endpoint, std::string_view userName,
                             std::string_view password, const std::filesystem::path& path) {
        const platform::SocketStartup startup;
        if (auto ended = openAndMeasure(path)) {
            return *ended;
        }
        m_scanner.emplace(*m_file, m_size);
        const std::string user = ConvertToAnsi(userName);
        const std::string pass = ConvertToAnsi(password);
        for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
            if (auto ended = chooseBoundary(user, pass)) {
                return *ended;
            }
            if (endpoint.host.empty()) {
                // Never the real service in place of a server the setting fails to name.
                return {FileOutcome::NoConnection};
            }
            RequestOptions head;
            head.host = endpoint.authority;
            head.boundary = m_boundary;
            if (endpoint.proxy) {
                head.throughProxy = true;
                head.proxyAuthorization = endpoint.proxy->authorization;
            }
            const UploadRequest request =
                BuildUploadRequest(path, userName, password, m_size, head);
            if (auto ended = connect(endpoint)) {
                return *ended;
            }
            Ended ended = sendHead(request);
            if (!ended) {
                ended = sendBody();
            }
            if (m_scanner->found()) {
                // Its body cut short by the close, no server can take this
                // request for a whole one; the file goes again with another boundary.
                abandonRequest();
                continue;
            }
            if (!ended) {
                ended = sendTail(request);
            }
            if (ended) {
                return earlyAnswerOr(*ended);
            }
            const IoStatus end = readReply(false);
            TransferOutcome outcome = judge(end, false);
            if (endpoint.proxy && outcome.kind == FileOutcome::HttpError &&
                outcome.httpStatus == ProxyAuthenticationRequired) {
                outcome.kind = FileOutcome::ProxyLoginRequired;
            }
            return outcome;
        }
        return readFailed();
    }

    Ended openAndMeasure(const std::filesystem::path& path) {
        auto opened = platform::InputFile::open(path);
        if (const auto* fault = std::get_if<platform::OpenFault>(&opened)) {
            return TransferOutcome{OutcomeOf(*fault)};
        }
        m_file = std::move(std::get<platform::InputFile>(opened));
        const auto stamp = m_file->stamp();
        if (!stamp) {
            return TransferOutcome{FileOutcome::ReadError};
        }
        m_stamp = *stamp;
        m_size = stamp->size;
        return std::nullopt;
    }

    // A write to the file after it was measured, seen in its size, the time
    // of its last write or the time its entry changed (which a program that
    // puts the write time back cannot hide): the bytes sent may be half old,
    // half new, and not the bytes the scan cleared.
    bool changed() const {
        const auto now = m_file->stamp();
        return !now || *now != m_stamp;
    }

    TransferOutcome readFailed() const {
        return {changed() ? FileOutcome::ChangedWhileSent : FileOutcome::ReadError};
    }

    // The boundary is chosen on the file's first bytes, which covers most
    // pictures whole; the rest is scanned while it is sent.
    Ended chooseBoundary(const std::string& user, const std::string& pass) {
        auto boundary =
            ChooseBoundary(user, pass, [&](const std::string& delimiter) -> std::optional<bool> {
                if (std::ranges::find(m_foundLate, delimiter) != m_foundLate.end()) {
                    return true;
                }
                const FileScan scan = scanStart(delimiter);
                if (scan == FileScan::Unreadable) {
                    return std::nullopt;
                }
                return scan == FileScan::Found;
            });
        if (!boundary) {
            return readFailed();
        }
        m_boundary = std::move(*boundary);
        if (const std::string delimiter = "--" + m_boundary; m_scanner->delimiter() != delimiter) {
            if (scanStart(delimiter) != FileScan::Absent) {
                return readFailed();
            }
        }
        // A Cancel that came before the connection sends nothing of a file
        // not yet read whole.
        if (m_abort.load() && m_scanner->cleared() < m_size) {
            return TransferOutcome{FileOutcome::CancelledWhileSending};
        }
        return std::nullopt;
    }

    FileScan scanStart(const std::string& delimiter) {
        m_scanner->restart(delimiter);
        return m_scanner->clear(ScanBeforeConnecting);
    }

    // What went out of the abandoned request is forgotten: its connection
    // and whatever the server said on it.
    void abandonRequest() {
        m_foundLate.push_back(m_scanner->delimiter());
        m_connection.close();
        m_reply = ReplyReader{};
        m_replyEnd.reset();
        m_sent = RequestSent::Nothing;
    }

    // Straight to the server, or to the proxy that the endpoint names. A
    // failure says what was tried, so the user knows whether to look at the
    // proxy or at the service.
    Ended connect(const UploadEndpoint& endpoint) {
        announce(TransferPhase::Connecting);
        const bool viaProxy = endpoint.proxy.has_value();
        const std::string& host = viaProxy ? endpoint.proxy->host : endpoint.host;
        const std::uint16_t port = viaProxy ? endpoint.proxy->port : endpoint.port;
        std::vector<platform::IpAddress> tried;
        const IoStatus status =
            m_connection.connect(host, port, m_options.timeouts.connect, m_abort, &tried);
        if (status == IoStatus::Ok) {
            m_sent = RequestSent::Part;
            return std::nullopt;
        }
        if (status == IoStatus::Aborted) {
            return TransferOutcome{FileOutcome::CancelledWhileSending};
        }
        TransferOutcome outcome{viaProxy                       ? FileOutcome::ProxyUnreachable
                                : status == IoStatus::TimedOut ? FileOutcome::TimedOut
                                                               : FileOutcome::NoConnection};
        outcome.nameNotFound = status == IoStatus::Failed && tried.empty();
        outcome.connectTimedOut = status == IoStatus::TimedOut;
        const bool bracketed = !viaProxy && endpoint.host.find(':') != std::string::npos;
        const std::string name = viaProxy
                                     ? endpoint.proxy->name
                                     : (bracketed ? "[" + endpoint.host + "]" : endpoint.host) +
                                           ":" + std::to_string(port);
        outcome.tried = viaProxy ? "the proxy " + name : name;
        if (tried.empty()) {
            outcome.tried += status == IoStatus::TimedOut ? ", still being looked up"
                             : status == IoStatus::TryLater
                                 ? ", which could not be looked up for now"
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
                                    m_options.timeouts.sendStall, m_abort, m_heard);
    }

    Ended sendHead(const UploadRequest& request) {
        for (const std::string_view block :
             {std::string_view(request.header), std::string_view(request.bodyPrefix)}) {
            if (const auto status = send(block); status != IoStatus::Ok) {
                return SendFailed(status);
            }
        }
        announce(TransferPhase::Sending);
        return std::nullopt;
    }

    // A file that shrinks or breaks under us fails the upload: a body shorter
    // than its Content-Length must not reach the server complete.
    Ended sendPiece(std::uint64_t offset, std::size_t length) {
        if constexpr (platform::HasSendFromFile) {
            // The same piece, without copying it through the program.
            const auto status = m_connection.sendFromFile(
                *m_file, offset, length, m_options.timeouts.sendStall, m_abort, m_heard);
            if (status == IoStatus::Ok) {
                return std::nullopt;
            }
            if (status == IoStatus::Failed && changed()) {
                return TransferOutcome{FileOutcome::ChangedWhileSent};
            }
            return SendFailed(status);
        } else {
            m_piece.resize(m_pieceSize);
            std::size_t have = 0;
            while (have < length) {
                const auto got = m_file->readAt(
                    offset + have, std::span<char>(m_piece).subspan(have, length - have));
                if (!got) {
                    return readFailed();
                }
                if (*got == 0) {
                    // It ended before its measured size.
                    return TransferOutcome{FileOutcome::ChangedWhileSent};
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
        std::uint64_t nextLook = 0;
        while (sent < m_size) {
            if (m_abort.load()) {
                break;
            }
            if (sent >= nextLook) {
                if (answeredEarly()) {
                    return TransferOutcome{FileOutcome::CutShort};
                }
                nextLook = sent + AnswerLookInterval;
            }
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_pieceSize, m_size - sent));
            // No byte goes out before the scan has cleared it.
            switch (m_scanner->clear(sent + length)) {
            case FileScan::Absent:
                break;
            case FileScan::Found:
                return TransferOutcome{FileOutcome::CutShort}; // the caller starts over
            case FileScan::Unreadable:
                return readFailed();
            }
            if (auto ended = sendPiece(sent, length)) {
                return ended;
            }
            sent += length;
            // A second request for the file holds the count where the first one
            // stopped: progress never goes back, and never past the file's size.
            if (sent > m_reported) {
                m_reported = sent;
                m_observer.bytesSent(m_index, sent, m_size);
            }
        }
        if (m_abort.load()) {
            return TransferOutcome{FileOutcome::CancelledWhileSending};
        }
        // A file that grew or was rewritten while it was sent is still being
        // written: what went out must not be taken for the picture.
        if (changed()) {
            return TransferOutcome{FileOutcome::ChangedWhileSent};
        }
        return std::nullopt;
    }

    Ended sendTail(const UploadRequest& request) {
        announce(TransferPhase::AwaitingReply);
        if (const auto status = send(request.bodySuffix); status != IoStatus::Ok) {
            return SendFailed(status);
        }
        m_sent = RequestSent::Whole;
        return std::nullopt;
    }

    // A server that answers before it has the whole file (a 413, a rejected
    // login) has stopped taking it: a look without waiting, every
    // AnswerLookInterval of the body and whenever a send waits, so that its
    // answer is read instead of the rest of the file sent.
    bool answeredEarly() {
        if (!m_connection.readable()) {
            return false;
        }
        std::array<char, ReplyReadSize> buffer{};
        std::size_t received = 0;
        const IoStatus status =
            m_connection.receive(buffer, received, std::chrono::milliseconds{0});
        if (status == IoStatus::Ok) {
            m_reply.feed(std::string_view(buffer.data(), received));
            return m_reply.answered();
        }
        if (status != IoStatus::TimedOut) {
            m_replyEnd = status; // closed or reset: nothing more will come
        }
        return m_replyEnd.has_value();
    }

    // When the connection broke off while the request went out, or the
    // server answered before it had the whole file, what the server said is
    // the file's story; only when nothing came did the connection just break.
    TransferOutcome earlyAnswerOr(const TransferOutcome& ended) {
        const bool broken = ended.kind == FileOutcome::CutShort;
        const bool stalled = ended.kind == FileOutcome::TimedOut && m_connection.readable();
        if (!broken && !stalled) {
            return ended;
        }
        return judge(readReply(true), true);
    }

    // Reads until the reply's framing or the server's close ends it. The whole
    // reply must come within the reply time-out of the last byte sent, so a
    // server that drips its answer cannot hold the run for longer. The abort
    // is looked at after every piece as well: a server that never stops
    // sending must not hold the user. For a file not sent whole it ends the
    // wait at once; for one sent whole it leaves the answer the grace to
    // arrive, since the server may be telling that it stored the picture.
    IoStatus readReply(bool early) {
        auto deadline = Clock::now() + m_options.timeouts.reply;
        // Only the user's Cancel: a run's stop is for what the server has not had yet.
        const AbortSignal* abort = &m_cancel;
        std::array<char, ReplyReadSize> buffer{};
        IoStatus status = m_replyEnd.value_or(IoStatus::Ok);
        bool lingering = false;
        while (status == IoStatus::Ok && !m_reply.complete()) {
            if (m_reply.broken() && !lingering) {
                lingering = true;
                deadline = std::min(deadline, Clock::now() + NotHttpLinger);
            }
            if (abort != nullptr && abort->load()) {
                if (early) {
                    status = IoStatus::Aborted;
                    break;
                }
                deadline = std::min(deadline, Clock::now() + m_options.cancelGrace);
                abort = nullptr;
                m_observer.cancelGraceStarted(m_index, m_options.cancelGrace);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                status = IoStatus::TimedOut;
                break;
            }
            std::size_t received = 0;
            status = m_connection.receive(buffer, received, left, abort);
            if (status == IoStatus::Ok) {
                m_reply.feed(std::string_view(buffer.data(), received));
            } else if (status == IoStatus::Aborted && !early) {
                status = IoStatus::Ok; // the grace begins at the top of the loop
            }
        }
        if (status == IoStatus::TimedOut && lingering) {
            status = IoStatus::Ok; // a reply already judged: its linger is over, not its time
        }
        m_connection.close();
        if (!early) {
            announce(TransferPhase::ReplyRead);
        }
        return status;
    }

    // `early`: the server answered, or the connection broke, before the whole
    // request went out.
    TransferOutcome judge(IoStatus end, bool early) {
        TransferOutcome outcome = verdictOf(end, early);
        if (!m_reply.retryAfter().empty()) {
            outcome.retryAfter =
                ParseRetryAfter(m_reply.retryAfter(), std::chrono::system_clock::now());
        }
        // Once the whole request went out, a missing, cut or late answer
        // leaves the picture perhaps stored: never "not uploaded".
        if (!early &&
            (outcome.kind == FileOutcome::TimedOut || outcome.kind == FileOutcome::CutShort)) {
            outcome.kind = FileOutcome::MayHaveBeenStored;
        }
        return outcome;
    }

    TransferOutcome verdictOf(IoStatus end, bool early) {
        const int status = m_reply.status();
        if (end == IoStatus::Aborted) {
            return {FileOutcome::CancelledWhileSending, status};
        }
        if (end == IoStatus::TimedOut) {
            return {FileOutcome::TimedOut, status};
        }
        if (early && m_reply.bytesSeen() == 0) {
            return {FileOutcome::CutShort};
        }
        // Only a clean close can end a page that has no length of its own.
        const ReplyEnd how =
            end == IoStatus::Reset || end == IoStatus::Failed ? ReplyEnd::Reset : ReplyEnd::Closed;
        switch (m_reply.verdict(how)) {
        case ReplyVerdict::Accepted:
            // A success for a file the server never had whole is none.
            return {early ? FileOutcome::AnsweredEarly : FileOutcome::Accepted, status};
        case ReplyVerdict::LoginRejected:
            return {FileOutcome::LoginRejected, status};
        case ReplyVerdict::ProcessingError:
            return {FileOutcome::ProcessingError, status};
        case ReplyVerdict::Redirect:
            return {FileOutcome::Redirect, status};
        case ReplyVerdict::HttpError:
            return {FileOutcome::HttpError, status};
        case ReplyVerdict::Malformed:
            return {FileOutcome::BadReply, status};
        case ReplyVerdict::HeadTooLong:
            return {FileOutcome::ReplyHeadTooLong, status};
        case ReplyVerdict::UnreadableCoding: {
            TransferOutcome outcome{FileOutcome::UnreadableCoding, status};
            outcome.coding = m_reply.coding();
            return outcome;
        }
        case ReplyVerdict::CutShort:
            break;
        }
        // An early error whose page a reset cut off: the file was refused
        // whatever the rest said, and its status tells why (a 413).
        if (early && status >= 400) {
            return {FileOutcome::HttpError, status};
        }
        return {FileOutcome::CutShort, status};
    }

    // Each phase once, in order, whatever number of requests the file takes.
    void announce(TransferPhase phase) {
        if (!m_announced || *m_announced < phase) {
            m_announced = phase;
            m_observer.phaseChanged(m_index, phase);
        }
    }

    RunObserver& m_observer;
    const std::size_t m_index;
    const AbortSignal m_abort; // the user's Cancel, and the run's stop while the request goes out
    const AbortSignal m_cancel;
    const TransferOptions& m_options;
    const std::size_t m_pieceSize;

    std::optional<platform::InputFile> m_file;
    platform::FileStamp m_stamp;
    std::uint64_t m_size = 0;
    std::optional<DelimiterScanner> m_scanner;
    std::vector<std::string> m_foundLate; // delimiters found after their request began
    std::string m_boundary;
    std::optional<TransferPhase> m_announced;
    std::uint64_t m_reported = 0; // the largest byte count told
    RequestSent m_sent = RequestSent::Nothing;
    platform::TcpConnection m_connection;
    ReplyReader m_reply;
    const platform::PeerSpoke m_heard = [this] { return answeredEarly(); };
    std::optional<IoStatus> m_replyEnd; // how the connection ended, when seen while sending
    std::vector<char> m_piece;          // only where the system cannot send from the file
};

} // namespace

TransferOutcome TransferFile(RunObserver& observer, const UploadEndpoint& endpoint,
                             std::string_view userName, std::string_view password,
                             const std::filesystem::path& path, const std::atomic<bool>& abort,
                             const TransferOptions& options, std::size_t index,
                             const std::atomic<bool>* stopSending) {
    return FileTransfer(observer, index, abort, stopSending, options)
        .run(endpoint, userName, password, path);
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

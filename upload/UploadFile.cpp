#include "UploadFile.h"

#include "UploadRequest.h"
#include "platform/Platform.h"

#include <array>
#include <memory>
#include <vector>

namespace trelvo {
namespace {

using platform::IoStatus;

constexpr std::size_t ScanBufferSize = std::size_t{256} * 1024;

// Reads the file once to learn whether the default delimiter occurs in it.
// Lenient multipart parsers end a part at "--KKT" after a bare LF, so a
// picture holding those bytes would be cut short.
std::optional<bool> FileContains(platform::InputFile& file, const std::string& needle,
                                 std::span<char> buffer) {
    if (!file.rewind()) {
        return std::nullopt;
    }
    StreamSearch search(needle);
    for (;;) {
        const auto got = file.read(buffer);
        if (!got) {
            return std::nullopt;
        }
        if (*got == 0) {
            break;
        }
        search.feed(buffer.first(*got));
        if (search.found()) {
            break;
        }
    }
    if (!file.rewind()) {
        return std::nullopt;
    }
    return search.found();
}

int ProgressAfter(int base, std::uint64_t sent, std::uint64_t size) {
    // Exact in integers; 8 * sent cannot overflow for any file a disk holds.
    const auto eighths = static_cast<int>((sent * 8) / size);
    return base + 1 + eighths;
}

} // namespace

TransferOutcome TransferFile(UploadView& view, std::string_view userName, std::string_view password,
                             const std::filesystem::path& path, const std::atomic<bool>& abort,
                             const TransferOptions& options) {
    const TransferTimeouts& timeouts = options.timeouts;
    const platform::SocketStartup startup;

    auto file = platform::InputFile::open(path);
    if (!file) {
        return {FileOutcome::NotReadable};
    }
    const auto size = file->size();
    if (!size) {
        return {FileOutcome::NotReadable};
    }

    // The file is never held whole: one scan buffer, then one piece buffer.
    std::optional<std::string> boundary;
    {
        std::vector<char> scan(ScanBufferSize);
        boundary = ChooseBoundary(
            ConvertToAnsi(userName), ConvertToAnsi(password),
            [&](const std::string& delimiter) { return FileContains(*file, delimiter, scan); });
    }
    if (!boundary) {
        return {FileOutcome::NotReadable};
    }
    std::vector<char> piece(PieceSize);

    const UploadEndpoint endpoint = CurrentUploadEndpoint();
    const UploadRequest request =
        BuildUploadRequest(path, userName, password, *size, {endpoint.authority, *boundary});

    platform::TcpConnection connection;
    const IoStatus connected =
        connection.connect(endpoint.host, endpoint.port, timeouts.connect, abort);
    if (connected != IoStatus::Ok) {
        return {connected == IoStatus::Aborted ? FileOutcome::CancelledWhileSending
                                               : FileOutcome::NoConnection};
    }

    auto send = [&](std::string_view bytes) {
        return connection.sendAll(std::span<const char>(bytes.data(), bytes.size()),
                                  timeouts.sendStall, abort);
    };
    auto failed = [](IoStatus status) -> TransferOutcome {
        return {status == IoStatus::Aborted ? FileOutcome::CancelledWhileSending
                                            : FileOutcome::CutShort};
    };

    const int base = view.progressPosition();
    if (const auto status = send(request.header); status != IoStatus::Ok) {
        return failed(status);
    }
    if (const auto status = send(request.bodyPrefix); status != IoStatus::Ok) {
        return failed(status);
    }
    view.setProgressPosition(base + 1);

    std::uint64_t sent = 0;
    while (sent < *size) {
        if (abort.load()) {
            break;
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(PieceSize, *size - sent));
        // A file that shrinks or breaks under us fails the upload: a body
        // shorter than its Content-Length must not reach the server complete.
        if constexpr (platform::HasSendFromFile) {
            // The same piece, without copying it through the program.
            if (const auto status = connection.sendFromFile(*file, want, timeouts.sendStall, abort);
                status != IoStatus::Ok) {
                if (status == IoStatus::Failed && file->size() != size) {
                    return {FileOutcome::NotReadable};
                }
                return failed(status);
            }
        } else {
            std::size_t have = 0;
            while (have < want) {
                const auto got = file->read(std::span<char>(piece).subspan(have, want - have));
                if (!got || *got == 0) {
                    return {FileOutcome::NotReadable};
                }
                have += *got;
            }
            if (const auto status = send(std::string_view(piece.data(), want));
                status != IoStatus::Ok) {
                return failed(status);
            }
        }
        sent += want;
        view.setProgressPosition(ProgressAfter(base, sent, *size));
        view.bytesSent(sent, *size);
    }
    if (abort.load()) {
        return {FileOutcome::CancelledWhileSending};
    }
    // A file that grew while it was sent is still being written: what went
    // out is only its beginning, and must not be taken for the picture.
    if (file->size() != size) {
        return {FileOutcome::NotReadable};
    }
    view.setProgressPosition(base + 9);
    if (const auto status = send(request.bodySuffix); status != IoStatus::Ok) {
        return failed(status);
    }

    ReplyReader reply;
    std::array<char, ReplyReadSize> buffer{};
    for (;;) {
        std::size_t received = 0;
        const IoStatus status = connection.receive(buffer, received, timeouts.reply);
        if (status != IoStatus::Ok) {
            break;
        }
        reply.feed(std::string_view(buffer.data(), received));
        if (reply.complete()) {
            break;
        }
    }
    connection.close();
    view.setProgressPosition(base + ProgressUnitsPerFile);

    switch (reply.verdict()) {
    case ReplyVerdict::Accepted:
        return {FileOutcome::Accepted, reply.status()};
    case ReplyVerdict::LoginRejected:
        view.showMessage(LoginRejectedMessage, StatusCaption);
        return {FileOutcome::LoginRejected, reply.status()};
    case ReplyVerdict::ProcessingError:
        view.showMessage(ProcessingErrorMessage, StatusCaption);
        return {FileOutcome::ProcessingError, reply.status()};
    case ReplyVerdict::Failed:
        break;
    }
    // Not yet told apart further; the reply phase's own failures come next.
    return {reply.status() != 0 ? FileOutcome::HttpError : FileOutcome::CutShort, reply.status()};
}

// The copies are the caller's gift: the worker hands over fresh ones per file.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool UploadFile(UploadView& view, std::string userName, std::string password,
                const std::filesystem::path& path, const std::atomic<bool>& abort,
                const TransferOptions& options) {
    return TransferFile(view, userName, password, path, abort, options).accepted();
}

} // namespace trelvo

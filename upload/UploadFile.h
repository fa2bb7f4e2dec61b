#pragma once
// One file to the upload host: the request, the file's bytes in pieces with
// the progress steps, and the judgement of the reply.

#include "upload/ReplyReader.h"
#include "upload/RunObserver.h"
#include "upload/TransferOutcome.h"
#include "upload/UploadHost.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::size_t PieceSize = 10000;
inline constexpr std::size_t ReplyReadSize = 4096;

// How long the network may keep an upload waiting.
struct TransferTimeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds sendStall{30'000};
    // A server may take a while to process a large picture.
    std::chrono::milliseconds reply{120'000};
};

// How long a Cancel lets an answer already on its way arrive, for a file sent
// whole: long enough for a server that has the picture to say so, short
// enough for a person who asked to stop.
inline constexpr std::chrono::milliseconds CancelGrace{2000};

// How one file is sent. The dialog keeps the defaults; trelvo-upload, which
// shows bytes rather than the ten progress steps, sends larger pieces.
struct TransferOptions {
    TransferOptions() = default;
    TransferOptions(const TransferTimeouts& t)
        : timeouts(t) {}

    TransferTimeouts timeouts{};
    std::size_t pieceSize = PieceSize;
    // After the abort request, how much longer the answer to a file sent
    // whole is awaited; without one in time the file may have been stored.
    std::chrono::milliseconds cancelGrace = CancelGrace;
};

// The whole story of one file; UploadFile folds it into a yes or no. The
// exchange's phases and byte counts go to `observer` under `index`, the
// file's place in its run. An endpoint without a host sends nothing.
// `stopSending`, when given and set, ends the exchange as `abort` would, but
// only until the request has gone out whole: a run's stop for files it no
// longer wants sent leaves the answer to a file the server has whole awaited.
TransferOutcome TransferFile(RunObserver& observer, const UploadEndpoint& endpoint,
                             std::string_view userName, std::string_view password,
                             const std::filesystem::path& path, const std::atomic<bool>& abort,
                             const TransferOptions& options = {}, std::size_t index = 0,
                             const std::atomic<bool>* stopSending = nullptr);

// True only when the server accepted the file.
bool UploadFile(RunObserver& observer, const UploadEndpoint& endpoint, std::string userName,
                std::string password, const std::filesystem::path& path,
                const std::atomic<bool>& abort, const TransferOptions& options = {});

} // namespace trelvo

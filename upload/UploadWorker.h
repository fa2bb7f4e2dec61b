#pragma once
// The run over the list: every file in turn, and the three ends of a run.
// Both front ends drive it, each through its own UploadView.

#include "upload/UploadFile.h"
#include "upload/UploadView.h"

#include <atomic>
#include <filesystem>
#include <span>
#include <string_view>

namespace trelvo {

inline constexpr std::string_view UploadingPrefix = "Uploading ";
inline constexpr std::string_view CompleteMessage = "Upload complete.";
inline constexpr std::string_view AbortedMessage = "Upload aborted.";

enum class RunEnd { Completed, Aborted, Failed };

// The snapshot a run works from, taken when Upload was pressed.
struct UploadJob {
    std::span<const std::filesystem::path> files;
    std::string_view userName;
    std::string_view password;
};

RunEnd UploadAllFiles(UploadView& view, const UploadJob& job, const std::atomic<bool>& abort,
                      const TransferOptions& options = {});

} // namespace trelvo

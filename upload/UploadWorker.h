#pragma once
// The run over the list: every file in turn, and the three ends of a run.
// What happens is told to a RunObserver; what the user sees of it is the
// front end's choice.

#include "upload/RunObserver.h"
#include "upload/UploadFile.h"
#include "upload/UploadHost.h"

#include <atomic>
#include <filesystem>
#include <span>
#include <string_view>

namespace trelvo {

// The snapshot a run works from, taken when Upload was pressed. The endpoint
// was judged once, when the program started.
struct UploadJob {
    std::span<const std::filesystem::path> files;
    std::string_view userName;
    std::string_view password;
    UploadEndpoint endpoint;
};

RunEnd UploadAllFiles(RunObserver& observer, const UploadJob& job, const std::atomic<bool>& abort,
                      const TransferOptions& options = {});

} // namespace trelvo

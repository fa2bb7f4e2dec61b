#pragma once
// Why a file cannot be sent, in the words of the run's outcome: a transfer
// opens its file this way, and trelvo-upload checks every file so before it
// sends any.

#include "upload/TransferOutcome.h"
#include "upload/platform/Platform.h"

#include <filesystem>
#include <optional>

namespace trelvo {

FileOutcome OutcomeOf(platform::OpenFault fault);

// Opens `path` as its transfer would, and lets it go again: nullopt when it
// could be sent now.
std::optional<FileOutcome> WhyNotSendable(const std::filesystem::path& path);

} // namespace trelvo

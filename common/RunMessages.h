#pragma once
// The words a run ends with, the same in every front end: the dialogs' message
// boxes and status line, and trelvo-upload's output. They are the service's
// own texts, kept as users and scripts have always seen them.

#include <string_view>

namespace trelvo {

inline constexpr std::string_view StatusCaption = "Trelvo upload Status";
inline constexpr std::string_view LoginRejectedMessage = "Invalid username or password";
inline constexpr std::string_view ProcessingErrorMessage =
    "There was an error processing your request";
inline constexpr std::string_view UploadingPrefix = "Uploading ";
inline constexpr std::string_view CompleteMessage = "Upload complete.";
inline constexpr std::string_view AbortedMessage = "Upload aborted.";

} // namespace trelvo

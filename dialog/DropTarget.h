#pragma once
// What a drop onto the dialog brings: the local files of a text/uri-list, or
// nothing when the drop is to be refused.

#include <filesystem>
#include <optional>
#include <vector>

class QMimeData;

namespace trelvo {

// The paths of a drop from a file manager, in the order given, each with the
// bytes of its URL's percent-decoded path.
// Nothing unless every entry is a file: URL on this machine: remote URLs,
// other schemes, text, and an empty list refuse the whole drop, so that a
// drop is either taken as it was meant or not at all.
std::optional<std::vector<std::filesystem::path>> DroppedLocalFiles(const QMimeData& data);

// Whether every path names a regular file (after links), as the upload reads
// it; a folder or a vanished file refuses the drop.
bool AllRegularFiles(const std::vector<std::filesystem::path>& paths);

} // namespace trelvo

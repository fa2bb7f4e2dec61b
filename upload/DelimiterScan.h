#pragma once
// The read of a picture for a multipart delimiter, before its request is
// built: lenient multipart parsers end a part at "--KKT" after a bare LF, so a
// picture holding those bytes would be cut short unless another boundary is chosen.

#include "upload/platform/Platform.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace trelvo {

enum class FileScan { Found, Absent, Unreadable, Aborted };

// Reads `file` (of `size` bytes) from its start in large blocks and leaves it
// rewound. Gives way to `abort` between blocks: a file read in one block goes
// on to the connection, where the abort is looked at as before.
FileScan ScanFileFor(platform::InputFile& file, std::uint64_t size, std::string_view needle,
                     const std::atomic<bool>& abort);

} // namespace trelvo

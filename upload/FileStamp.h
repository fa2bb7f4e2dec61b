#pragma once
// Which picture a path holds, as a run is about to send it: its size and the
// time of its last write. A file written to since is another picture, under
// whatever name; the dialog's records and trelvo-upload's journal both tell a
// picture already sent by it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace trelvo {

struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};

    bool operator==(const FileStamp&) const = default;
};

// Nothing when the path names no regular file that can be measured (gone,
// a folder): the run then tells why.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

// The size a file measures now, as a run tells it when the file starts: 0
// when it cannot be measured.
std::uint64_t MeasuredSize(const std::filesystem::path& path);

// The time of the last write in nanoseconds since 1970, as a record kept on
// disk writes it.
std::int64_t ModifiedNanoseconds(const FileStamp& stamp);

} // namespace trelvo

#include "upload/FileStamp.h"

#include <chrono>
#include <system_error>

namespace trelvo {

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.size = std::filesystem::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    stamp.modified = std::filesystem::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    return stamp;
}

std::uint64_t MeasuredSize(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

std::int64_t ModifiedNanoseconds(const FileStamp& stamp) {
    using namespace std::chrono;
    const auto system = file_clock::to_sys(stamp.modified);
    return duration_cast<nanoseconds>(system.time_since_epoch()).count();
}

} // namespace trelvo

// How much of a picture an upload reads from the disk: the delimiter scan and
// the send are meant to share one copy in the page cache. The file is dropped
// from the cache first (written back, then POSIX_FADV_DONTNEED), then sent to
// the server TRELVO_UPLOAD_SERVER names as trelvo-upload and the dialog send
// it; the storage reads of this process come from /proc/self/io read_bytes.
//
//   trelvo-bench-read-once FILE     one line per piece size; exit status 0
//                                   when every upload was accepted

#include "upload/UploadFile.h"
#include "upload/UploadHost.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::uint64_t StorageReadBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "read_bytes:") {
            return value;
        }
    }
    return 0;
}

bool DropFromPageCache(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool dropped =
        ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

class Quiet : public trelvo::RunObserver {};

} // namespace

int main(int argc, char** argv) {
    const char* server = std::getenv("TRELVO_UPLOAD_SERVER");
    if (argc != 2 || server == nullptr) {
        static_cast<void>(std::fputs(
            "usage: TRELVO_UPLOAD_SERVER=host:port trelvo-bench-read-once FILE\n", stderr));
        return 2;
    }
    const std::filesystem::path path = argv[1];
    const trelvo::UploadEndpoint endpoint = trelvo::ParseUploadServerSetting(server).endpoint;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size == 0) {
        static_cast<void>(std::fputs("trelvo-bench-read-once: no file to send\n", stderr));
        return 2;
    }
    int status = 0;
    // The dialog's pieces and trelvo-upload's.
    for (const std::size_t piece : {std::size_t{10000}, std::size_t{256} * 1024}) {
        if (!DropFromPageCache(path)) {
            std::perror("trelvo-bench-read-once: dropping the file from the page cache");
            return 1;
        }
        Quiet observer;
        const std::atomic<bool> abort{false};
        trelvo::TransferOptions options;
        options.pieceSize = piece;
        const std::uint64_t before = StorageReadBytes();
        const bool accepted = trelvo::TransferFile(observer, endpoint, "bench", "bench-password",
                                                   path, abort, options)
                                  .accepted();
        const std::uint64_t read = StorageReadBytes() - before;
        std::printf("pieces of %zu bytes: %s; %.1f MiB read from storage for a %.1f MiB file "
                    "(%.2f times its size)\n",
                    piece, accepted ? "accepted" : "NOT accepted",
                    static_cast<double>(read) / (1 << 20), static_cast<double>(size) / (1 << 20),
                    static_cast<double>(read) / static_cast<double>(size));
        status = accepted ? status : 1;
    }
    return status;
}

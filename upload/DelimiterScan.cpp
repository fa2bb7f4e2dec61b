/*
 * Reads a file block by block and hands each block to one StreamSearch until the needle turns up
 * or a read returns zero bytes. A failed read or rewind ends the scan as Unreadable.
 */
#include "upload/DelimiterScan.h"

#include "upload/UploadRequest.h"

#include <vector>

namespace trelvo {
namespace {

// Large blocks keep the scan at the speed of the C library's memory search.
constexpr std::size_t ScanBlockSize = std::size_t{1} << 20;

} // namespace

FileScan ScanFileFor(platform::InputFile& file, std::uint64_t size, std::string_view needle,
                     const std::atomic<bool>& abort) {
    if (!file.rewind()) {
        return FileScan::Unreadable;
    }
    std::vector<char> block(ScanBlockSize);
    StreamSearch search{std::string(needle)};
    std::uint64_t scanned = 0;
    for (;;) {
        // With 3 MiB and full blocks, `abort` is looked at after 1 and 2 MiB, not before the first
        // read or once all is read.
        if (scanned > 0 && scanned < size && abort.load()) {
            return FileScan::Aborted;
        }
        const auto got = file.read(block);
        if (!got) {
            return FileScan::Unreadable;
        }
        if (*got == 0) {
            break;
        }
        scanned += *got;
        search.feed(std::span<const char>(block).first(*got));
        if (search.found()) {
            break;
        }
    }
    if (!file.rewind()) {
        return FileScan::Unreadable;
    }
    return search.found() ? FileScan::Found : FileScan::Absent;
}

} // namespace trelvo

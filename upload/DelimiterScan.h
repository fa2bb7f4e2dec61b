#pragma once
// The read of a picture for a multipart delimiter, ahead of its send: lenient
// multipart parsers end a part at "--KKT" after a bare LF, so a picture
// holding those bytes must go with another boundary. The scan reads one
// small block at a time just ahead of the send, so that the send finds the
// same pages still in the page cache.

#include "upload/platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

enum class FileScan { Found, Absent, Unreadable };

// Small enough that the block read is still in the processor's cache when it
// is searched.
inline constexpr std::size_t ScanBlockSize = std::size_t{64} * 1024;

// Where `delimiter` first starts in `bytes`, or npos.
std::size_t FindDelimiter(std::string_view bytes, std::string_view delimiter);

class DelimiterScanner {
public:
    // `file` must outlive the scanner; `size` is what it measured.
    DelimiterScanner(platform::InputFile& file, std::uint64_t size);

    // From the file's first byte again, for another delimiter.
    void restart(std::string delimiter);
    const std::string& delimiter() const { return m_delimiter; }

    // Reads on until the first `count` bytes are cleared or the delimiter is
    // found. Unreadable when a read fails or the file ends before its size.
    FileScan clear(std::uint64_t count);

    // The bytes from the start that no occurrence of the delimiter can touch:
    // those read, less the delimiter's length but one at a block's end, where
    // an occurrence may go on into the next block.
    std::uint64_t cleared() const;
    bool found() const { return m_found; }

private:
    platform::InputFile& m_file;
    std::uint64_t m_size;
    std::string m_delimiter;
    std::vector<char> m_block; // the end of the block before, then the new one
    std::size_t m_kept = 0;    // bytes kept from the block before
    std::uint64_t m_read = 0;
    bool m_found = false;
};

} // namespace trelvo

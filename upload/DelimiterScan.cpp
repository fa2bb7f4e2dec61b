#include "upload/DelimiterScan.h"

#include <algorithm>
#include <cstring>

namespace trelvo {

// Where the system picks a function's variant when the program loads, the
// search uses the widest vectors the processor has. Not under the sanitizers:
// the choice runs before their run-time is ready. GCC says so by macros,
// clang only through __has_feature.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TRELVO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define TRELVO_SANITIZED 1
#endif
#endif
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(TRELVO_SANITIZED)
__attribute__((target_clones("avx2", "default")))
#endif
std::size_t
FindDelimiter(std::string_view bytes, std::string_view delimiter) {
    const std::size_t length = delimiter.size();
    if (length == 0) {
        return 0;
    }
    if (bytes.size() < length) {
        return std::string_view::npos;
    }
    // Only where the first and the last byte both match is the rest compared.
    // The test over a whole stretch has no early exit, so the compiler makes
    // it a vector loop: several times the speed of memmem on random bytes.
    const char first = delimiter.front();
    const char last = delimiter.back();
    const char* data = bytes.data();
    const std::size_t starts = bytes.size() - length + 1;
    constexpr std::size_t Stretch = 256;
    std::size_t at = 0;
    const auto matchesAt = [&](std::size_t i) {
        return data[i] == first && std::memcmp(data + i, delimiter.data(), length) == 0;
    };
    for (; at + Stretch <= starts; at += Stretch) {
        unsigned char candidates = 0;
        for (std::size_t i = at; i < at + Stretch; ++i) {
            candidates |= static_cast<unsigned char>(
                static_cast<unsigned char>(data[i] == first) &
                static_cast<unsigned char>(data[i + length - 1] == last));
        }
        if (candidates != 0) {
            for (std::size_t i = at; i < at + Stretch; ++i) {
                if (matchesAt(i)) {
                    return i;
                }
            }
        }
    }
    for (; at < starts; ++at) {
        if (matchesAt(at)) {
            return at;
        }
    }
    return std::string_view::npos;
}

DelimiterScanner::DelimiterScanner(platform::InputFile& file, std::uint64_t size)
    : m_file(file)
    , m_size(size) {}

void DelimiterScanner::restart(std::string delimiter) {
    m_delimiter = std::move(delimiter);
    m_block.resize(ScanBlockSize + m_delimiter.size());
    m_kept = 0;
    m_read = 0;
    m_found = false;
}

std::uint64_t DelimiterScanner::cleared() const {
    if (m_read >= m_size) {
        return m_size;
    }
    const std::uint64_t open = m_delimiter.empty() ? 0 : m_delimiter.size() - 1;
    return m_read > open ? m_read - open : 0;
}

FileScan DelimiterScanner::clear(std::uint64_t count) {
    count = std::min(count, m_size);
    while (!m_found && cleared() < count) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ScanBlockSize, m_size - m_read));
        const auto got = m_file.readAt(m_read, std::span<char>(m_block).subspan(m_kept, want));
        if (!got || *got == 0) {
            return FileScan::Unreadable; // an error, or the file ended before its size
        }
        m_read += *got;
        const std::string_view seen(m_block.data(), m_kept + *got);
        if (FindDelimiter(seen, m_delimiter) != std::string_view::npos) {
            m_found = true;
            break;
        }
        // An occurrence that starts in the last bytes goes on into the next block.
        const std::size_t keep = std::min(seen.size(), m_delimiter.size() - 1);
        std::memmove(m_block.data(), seen.data() + seen.size() - keep, keep);
        m_kept = keep;
    }
    return m_found ? FileScan::Found : FileScan::Absent;
}

} // namespace trelvo

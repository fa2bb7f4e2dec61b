// The read of a picture for the multipart delimiter, as an upload does it
// ahead of its send: a 512 MiB file in the page cache, read by position in
// small blocks and searched. The CPU time counts the system's copy out of the
// page cache too.

#include "upload/DelimiterScan.h"
#include "upload/platform/Platform.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t FileSize = std::uint64_t{512} << 20;

// Random bytes, like a compressed picture; the delimiter does not occur.
class PictureFile {
public:
    PictureFile() {
        std::string pattern = (fs::temp_directory_path() / "trelvo-scan-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            std::abort();
        }
        ::close(fd);
        m_path = pattern;
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
        std::ofstream out(m_path, std::ios::binary);
        for (std::uint64_t written = 0; written < FileSize; written += 1 << 20) {
            for (auto& word : block) {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    ~PictureFile() {
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void ScanOf512MiBInThePageCache(benchmark::State& state) {
    static const PictureFile picture;
    auto opened = trelvo::platform::InputFile::open(picture.path());
    auto* file = std::get_if<trelvo::platform::InputFile>(&opened);
    if (file == nullptr) {
        state.SkipWithError("the file cannot be opened");
        return;
    }
    trelvo::DelimiterScanner scanner(*file, FileSize);
    const auto scan = [&] {
        scanner.restart("--KKT");
        return scanner.clear(FileSize);
    };
    // Once before timing, so the file is in the page cache.
    if (scan() != trelvo::FileScan::Absent) {
        state.SkipWithError("the file cannot be scanned, or holds the delimiter");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FileSize));
}
BENCHMARK(ScanOf512MiBInThePageCache)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();

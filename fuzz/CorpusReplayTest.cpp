// Every committed corpus input, crashes found earlier among them, goes through
// the fuzz targets' property checks in every build, sanitizers included.

#include "FuzzTargets.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

namespace trelvo::fuzz {
namespace {

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Replay(const char* target, int (*check)(Input)) {
    const std::filesystem::path folder = std::filesystem::path(TRELVO_FUZZ_CORPUS) / target;
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        const auto bytes = ReadAll(entry.path());
        EXPECT_EQ(check(Input(bytes.data(), bytes.size())), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "no corpus in " << folder;
}

TEST(FuzzCorpus, RequestBuilder) {
    Replay("request_builder", &FuzzRequestBuilder);
}
TEST(FuzzCorpus, ReplyReader) {
    Replay("reply_reader", &FuzzReplyReader);
}

} // namespace
} // namespace trelvo::fuzz

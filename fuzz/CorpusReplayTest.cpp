// Every committed corpus input, crashes found earlier among them, goes through
// the fuzz targets' property checks in every build, sanitizers included.

#include "fuzz/FuzzTargets.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace trelvo::fuzz {
namespace {

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& file) {
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(file));
    std::ifstream(file, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct Target {
    const char* name;
    int (*check)(Input);
};

// The target's name, not its bytes, in test names and messages.
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryInputKeepsTheProperties) {
    const std::filesystem::path folder =
        std::filesystem::path(TRELVO_FUZZ_CORPUS) / GetParam().name;
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().string());
        const auto bytes = ReadAll(entry.path());
        EXPECT_EQ(GetParam().check(Input(bytes.data(), bytes.size())), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "no corpus in " << folder;
}

const Target Targets[] = {
    {"request_builder", &FuzzRequestBuilder},
    {"reply_reader", &FuzzReplyReader},
    {"standin_request", &FuzzStandinRequest},
};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(Targets),
                         [](const testing::TestParamInfo<Target>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
} // namespace trelvo::fuzz

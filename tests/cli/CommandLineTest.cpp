// The options that shape a run over a long list, as trelvo-upload reads them.

#include "cli/CommandLine.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace trelvo::cli {
namespace {

// A number of tries is digits within 0 to MaxRetries, given beside the option
// or after '='; anything else is a usage error rather than a guess.
TEST(CommandLine, RetriesTakeANumberFromZeroToTen) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::optional<int> retries; // none: refused
    };
    const std::vector<Case> cases{
        {{"a.jpg"}, DefaultRetries},
        {{"--retries", "0", "a.jpg"}, 0},
        {{"--retries=10", "a.jpg"}, 10},
        {{"--retries", "07", "a.jpg"}, 7},
        {{"--retries", "11", "a.jpg"}, std::nullopt},
        {{"--retries", "-1", "a.jpg"}, std::nullopt},
        {{"--retries", "3x", "a.jpg"}, std::nullopt},
        {{"--retries", " 3", "a.jpg"}, std::nullopt},
        {{"--retries=", "a.jpg"}, std::nullopt},
        {{"--retries", "100000000000", "a.jpg"}, std::nullopt},
        {{"a.jpg", "--retries"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
        if (c.retries) {
            EXPECT_EQ(parsed.error, "");
            EXPECT_EQ(parsed.options.retries, *c.retries);
        } else {
            EXPECT_TRUE(parsed.error.starts_with("option --retries needs a number from 0 to 10"))
                << parsed.error;
        }
    }
}

// An empty user name is most likely an unset shell variable; taking it would
// send the whole first file only to have the login refused.
TEST(CommandLine, UserNameMustNotBeEmpty) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::optional<std::string> userName; // none: refused
    };
    const std::vector<Case> cases{
        {{"--user", "ann", "a.jpg"}, "ann"},
        {{"--user=ann", "a.jpg"}, "ann"},
        {{"-u", " ", "a.jpg"}, " "},
        {{"--user", "", "a.jpg"}, std::nullopt},
        {{"-u", "", "a.jpg"}, std::nullopt},
        {{"--user=", "a.jpg"}, std::nullopt},
        {{"--user=ann", "--user=", "a.jpg"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
        if (c.userName) {
            EXPECT_EQ(parsed.error, "");
            EXPECT_EQ(parsed.options.userName, c.userName);
        } else {
            EXPECT_EQ(parsed.error, "option --user needs a user name, not an empty value");
        }
    }
}

// How many files go at once: digits within 1 to MaxParallel, after the
// option, after '=' or after -P; anything else is a usage error.
TEST(CommandLine, ParallelTakesANumberFromOneToEight) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::optional<int> parallel; // none: refused
    };
    const std::vector<Case> cases{
        {{"a.jpg"}, 1},
        {{"--parallel", "1", "a.jpg"}, 1},
        {{"--parallel=8", "a.jpg"}, 8},
        {{"-P", "4", "a.jpg"}, 4},
        {{"--parallel", "0", "a.jpg"}, std::nullopt},
        {{"--parallel=9", "a.jpg"}, std::nullopt},
        {{"-P", "x", "a.jpg"}, std::nullopt},
        {{"--parallel", "-2", "a.jpg"}, std::nullopt},
        {{"--parallel=", "a.jpg"}, std::nullopt},
        {{"a.jpg", "--parallel"}, std::nullopt},
        {{"a.jpg", "-P"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
        if (c.parallel) {
            EXPECT_EQ(parsed.error, "");
            EXPECT_EQ(parsed.options.parallel, *c.parallel);
        } else {
            EXPECT_TRUE(parsed.error.starts_with("option --parallel needs a number from 1 to 8"))
                << parsed.error;
        }
    }
    EXPECT_EQ(ParseCommandLine({"-P", "x", "a.jpg"}).error,
              "option --parallel needs a number from 1 to 8, not \"x\"");
}

TEST(CommandLine, KeepGoingIsOffUnlessAsked) {
    EXPECT_FALSE(ParseCommandLine({"a.jpg"}).options.keepGoing);
    EXPECT_TRUE(ParseCommandLine({"-k", "a.jpg"}).options.keepGoing);
    EXPECT_TRUE(ParseCommandLine({"a.jpg", "--keep-going"}).options.keepGoing);
}

} // namespace
} // namespace trelvo::cli

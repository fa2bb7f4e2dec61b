// The options that shape a run over a long list, as trelvo-upload reads them.

#include "cli/CommandLine.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace trelvo::cli {
namespace {

// A number option's value is digits within its range, given after the
// option (or -P), or after '='; anything else is a usage error rather than
// a guess. --retries counts tries after the first, from 0 to MaxRetries;
// --parallel the files sent at once, from 1 to MaxParallel.
TEST(CommandLine, NumberOptionsTakeDigitsWithinTheirRange) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string_view option;
        std::optional<int> value; // none: refused
    };
    const std::vector<Case> cases{
        {{"a.jpg"}, "--retries", DefaultRetries},
        {{"--retries", "0", "a.jpg"}, "--retries", 0},
        {{"--retries=10", "a.jpg"}, "--retries", 10},
        {{"--retries", "07", "a.jpg"}, "--retries", 7},
        {{"--retries", "11", "a.jpg"}, "--retries", std::nullopt},
        {{"--retries", "-1", "a.jpg"}, "--retries", std::nullopt},
        {{"--retries", "3x", "a.jpg"}, "--retries", std::nullopt},
        {{"--retries", " 3", "a.jpg"}, "--retries", std::nullopt},
        {{"--retries=", "a.jpg"}, "--retries", std::nullopt},
        {{"--retries", "100000000000", "a.jpg"}, "--retries", std::nullopt},
        {{"a.jpg", "--retries"}, "--retries", std::nullopt},
        {{"a.jpg"}, "--parallel", 1},
        {{"--parallel", "1", "a.jpg"}, "--parallel", 1},
        {{"--parallel=8", "a.jpg"}, "--parallel", 8},
        {{"-P", "4", "a.jpg"}, "--parallel", 4},
        {{"--parallel", "0", "a.jpg"}, "--parallel", std::nullopt},
        {{"--parallel=9", "a.jpg"}, "--parallel", std::nullopt},
        {{"-P", "x", "a.jpg"}, "--parallel", std::nullopt},
        {{"--parallel", "-2", "a.jpg"}, "--parallel", std::nullopt},
        {{"--parallel=", "a.jpg"}, "--parallel", std::nullopt},
        {{"a.jpg", "--parallel"}, "--parallel", std::nullopt},
        {{"a.jpg", "-P"}, "--parallel", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
        const bool retries = c.option == "--retries";
        if (c.value) {
            EXPECT_EQ(parsed.error, "");
            EXPECT_EQ(retries ? parsed.options.retries : parsed.options.parallel, *c.value);
        } else {
            EXPECT_TRUE(
                parsed.error.starts_with(retries ? "option --retries needs a number from 0 to 10"
                                                 : "option --parallel needs a number from 1 to 8"))
                << parsed.error;
        }
    }
    EXPECT_EQ(ParseCommandLine({"-P", "x", "a.jpg"}).error,
              "option --parallel needs a number from 1 to 8, not \"x\"");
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

TEST(CommandLine, KeepGoingIsOffUnlessAsked) {
    EXPECT_FALSE(ParseCommandLine({"a.jpg"}).options.keepGoing);
    EXPECT_TRUE(ParseCommandLine({"-k", "a.jpg"}).options.keepGoing);
    EXPECT_TRUE(ParseCommandLine({"a.jpg", "--keep-going"}).options.keepGoing);
}

} // namespace
} // namespace trelvo::cli

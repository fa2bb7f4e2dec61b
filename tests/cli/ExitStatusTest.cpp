// How trelvo-upload's exit status and Ctrl-C follow the run: the parts a
// test cannot time from outside the process.

#include "cli/ExitStatus.h"

#include "cli/Interrupt.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace trelvo::cli {
namespace {

// A run is told apart by the worst end among its files, and by a cancel that
// stopped it after an accepted file. A run that stops at its first failure has
// that one; a run that goes on (--keep-going) may have several.
TEST(ExitStatus, IsTheWorstAmongTheFilesAndTheRunsEnd) {
    using K = FileOutcome;
    const auto outcomes = [](std::initializer_list<K> kinds) {
        std::vector<TransferOutcome> list;
        for (const K kind : kinds) {
            list.push_back(TransferOutcome{kind});
        }
        return list;
    };
    struct Case {
        const char* name;
        RunEnd end;
        std::vector<TransferOutcome> outcomes;
        ExitStatus status;
    };
    const std::vector<Case> cases{
        {"an empty list", RunEnd::Completed, {}, ExitStatus::Accepted},
        {"all accepted", RunEnd::Completed, outcomes({K::Accepted, K::Accepted}),
         ExitStatus::Accepted},
        {"cancelled between files", RunEnd::Aborted, outcomes({K::Accepted}), ExitStatus::Aborted},
        {"login rejected", RunEnd::Failed, outcomes({K::LoginRejected}), ExitStatus::LoginRejected},
        {"processing error", RunEnd::Failed, outcomes({K::ProcessingError}),
         ExitStatus::ProcessingError},
        {"may have been stored", RunEnd::Failed, outcomes({K::MayHaveBeenStored}),
         ExitStatus::MayHaveBeenStored},
        {"cancelled while sending", RunEnd::Failed, outcomes({K::CancelledWhileSending}),
         ExitStatus::Failed},
        {"redirect", RunEnd::Failed, outcomes({K::Redirect}), ExitStatus::Failed},
        // A file that breaks after the check before the run fails that run alone.
        {"gone before its turn", RunEnd::Failed, outcomes({K::Accepted, K::FileNotFound}),
         ExitStatus::Failed},
        {"failed before one that may have been stored", RunEnd::Failed,
         outcomes({K::CutShort, K::MayHaveBeenStored}), ExitStatus::Failed},
        {"processing error before a failure", RunEnd::Failed,
         outcomes({K::ProcessingError, K::HttpError, K::Accepted}), ExitStatus::ProcessingError},
        {"login rejected after a processing error", RunEnd::Failed,
         outcomes({K::ProcessingError, K::LoginRejected}), ExitStatus::LoginRejected},
        {"may have been stored, then cancelled", RunEnd::Aborted,
         outcomes({K::MayHaveBeenStored, K::Accepted}), ExitStatus::MayHaveBeenStored},
        {"failed, then cancelled", RunEnd::Aborted, outcomes({K::TimedOut, K::Accepted}),
         ExitStatus::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExitStatusFor(c.end, c.outcomes), c.status);
    }
}

// The first Ctrl-C only asks the run to stop by its rules; the second quits
// at once, whatever the run is waiting for.
TEST(InterruptDeathTest, TheFirstCancelsTheSecondQuitsAtOnce) {
    EXPECT_EXIT(
        {
            static_cast<void>(std::signal(SIGINT, SIG_DFL));
            HandleInterrupts();
            static_cast<void>(std::raise(SIGINT));
            if (!CancelRequested().load()) {
                std::_Exit(1);
            }
            static_cast<void>(std::raise(SIGINT));
            std::_Exit(0);
        },
        testing::ExitedWithCode(QuitAtOnceStatus), "press Ctrl-C again to quit at once");
}

} // namespace
} // namespace trelvo::cli

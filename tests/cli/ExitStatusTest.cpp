// How trelvo-upload's exit status and Ctrl-C follow the run: the parts a
// test cannot time from outside the process.

#include "cli/ExitStatus.h"

#include "cli/Interrupt.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

namespace trelvo::cli {
namespace {

// A failed run is told apart by its last file's outcome; the abort end, a
// Ctrl-C between two files, keeps its own status whatever came before.
TEST(ExitStatus, FollowsHowTheRunEndedAndItsLastOutcome) {
    struct Case {
        RunEnd end;
        std::optional<TransferOutcome> last;
        ExitStatus status;
    };
    const std::vector<Case> cases{
        {RunEnd::Completed, std::nullopt, ExitStatus::Accepted}, // an empty list
        {RunEnd::Completed, TransferOutcome{FileOutcome::Accepted, 200}, ExitStatus::Accepted},
        {RunEnd::Aborted, TransferOutcome{FileOutcome::Accepted, 200}, ExitStatus::Aborted},
        {RunEnd::Failed, TransferOutcome{FileOutcome::LoginRejected, 200},
         ExitStatus::LoginRejected},
        {RunEnd::Failed, TransferOutcome{FileOutcome::ProcessingError, 200},
         ExitStatus::ProcessingError},
        {RunEnd::Failed, TransferOutcome{FileOutcome::MayHaveBeenStored},
         ExitStatus::MayHaveBeenStored},
        {RunEnd::Failed, TransferOutcome{FileOutcome::CancelledWhileSending}, ExitStatus::Failed},
        {RunEnd::Failed, TransferOutcome{FileOutcome::HttpError, 503}, ExitStatus::Failed},
        {RunEnd::Failed, TransferOutcome{FileOutcome::Redirect, 302}, ExitStatus::Failed},
        // A file that breaks after the check before the run fails that run alone.
        {RunEnd::Failed, TransferOutcome{FileOutcome::FileNotFound}, ExitStatus::Failed},
        {RunEnd::Failed, TransferOutcome{FileOutcome::ChangedWhileSent}, ExitStatus::Failed},
        {RunEnd::Failed, TransferOutcome{FileOutcome::ReadError}, ExitStatus::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last ? std::string(to_string(c.last->kind)) : "no file");
        EXPECT_EQ(ExitStatusFor(c.end, c.last), c.status);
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

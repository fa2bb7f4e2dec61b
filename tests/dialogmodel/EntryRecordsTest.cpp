// Which entries a new Upload sends, from what became of them before: one
// table over the picture, the user name and the earlier outcome.
#include "dialogmodel/EntryRecords.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/TypicalOutcomes.h"

#include <fstream>
#include <gtest/gtest.h>

namespace trelvo {
namespace {

using enum StoredState;

const FileStamp Then{100, std::filesystem::file_time_type(std::chrono::seconds(5))};
const FileStamp Rewritten{100, std::filesystem::file_time_type(std::chrono::seconds(9))};
const FileStamp Grown{120, std::filesystem::file_time_type(std::chrono::seconds(5))};

enum class Plan { Send, Ask, Skip };

struct PlanCase {
    const char* name;
    EntryRecord record;
    std::optional<FileStamp> now;
    std::u16string_view userName;
    Plan plan;
};

const PlanCase PlanCases[] = {
    {"never sent", {}, Then, u"ann", Plan::Send},
    {"accepted, unchanged", {Accepted, Then, u"ann"}, Then, u"ann", Plan::Skip},
    {"accepted, written to since", {Accepted, Then, u"ann"}, Rewritten, u"ann", Plan::Send},
    {"accepted, grown since", {Accepted, Then, u"ann"}, Grown, u"ann", Plan::Send},
    {"accepted for another user", {Accepted, Then, u"ann"}, Then, u"bob", Plan::Send},
    {"accepted, gone since", {Accepted, Then, u"ann"}, std::nullopt, u"ann", Plan::Send},
    {"may be stored, unchanged", {MayHaveBeenStored, Then, u"ann"}, Then, u"ann", Plan::Ask},
    {"may be stored, written to since",
     {MayHaveBeenStored, Then, u"ann"},
     Rewritten,
     u"ann",
     Plan::Send},
    {"may be stored for another user", {MayHaveBeenStored, Then, u"ann"}, Then, u"bob", Plan::Send},
    {"failed before", {NotStored, Then, u"ann"}, Then, u"ann", Plan::Send},
};

TEST(EntryRecords, PlanSendsWhatIsNotTakenAndAsksAboutWhatMayBe) {
    for (const PlanCase& c : PlanCases) {
        // The entry in the middle of a list whose other two are plain pending.
        const std::vector<EntryRecord> records{{}, c.record, {}};
        const std::vector<std::optional<FileStamp>> stamps{Then, c.now, Then};
        const RunPlan plan = PlanRun(records, stamps, c.userName);
        const std::vector<std::size_t> pending = c.plan == Plan::Send
                                                     ? std::vector<std::size_t>{0, 1, 2}
                                                     : std::vector<std::size_t>{0, 2};
        EXPECT_EQ(plan.pending, pending) << c.name;
        EXPECT_EQ(plan.uncertain,
                  c.plan == Plan::Ask ? std::vector<std::size_t>{1} : std::vector<std::size_t>{})
            << c.name;
        EXPECT_EQ(plan.accepted, c.plan == Plan::Skip ? 1 : 0) << c.name;
    }
}

struct RecordCase {
    const char* name;
    StoredState before;
    FileOutcome outcome;
    FileStamp sentAs;
    StoredState after;
};

const RecordCase RecordCases[] = {
    {"accepted", NotStored, FileOutcome::Accepted, Then, Accepted},
    {"sent again and accepted", MayHaveBeenStored, FileOutcome::Accepted, Then, Accepted},
    {"no answer", NotStored, FileOutcome::MayHaveBeenStored, Then, MayHaveBeenStored},
    {"failed", NotStored, FileOutcome::NoConnection, Then, NotStored},
    // The earlier try may still be in the account.
    {"sent again and failed", MayHaveBeenStored, FileOutcome::NoConnection, Then,
     MayHaveBeenStored},
    {"another picture, failed", MayHaveBeenStored, FileOutcome::NoConnection, Rewritten, NotStored},
};

// However the new try fails, the picture an earlier one may have stored stays.
TEST(EntryRecords, NoFailureTakesAnEarlierUnansweredTryOutOfTheAccount) {
    for (const TransferOutcome& failure : test::EveryFailure()) {
        const EntryRecord before{MayHaveBeenStored, Then, u"ann"};
        EXPECT_EQ(RecordAfter(before, failure, Then, u"ann").state, MayHaveBeenStored)
            << to_string(failure);
    }
}

TEST(EntryRecords, ARecordKeepsWhatTheServerMayHold) {
    for (const RecordCase& c : RecordCases) {
        const EntryRecord before{c.before, Then, u"ann"};
        const EntryRecord after = RecordAfter(before, {c.outcome}, c.sentAs, u"ann");
        EXPECT_EQ(after.state, c.after) << c.name;
        EXPECT_EQ(after.stamp, c.sentAs) << c.name;
        EXPECT_EQ(after.userName, u"ann") << c.name;
    }
}

TEST(EntryRecords, TheQuestionCountsThePictures) {
    EXPECT_EQ(ResendQuestion(1), "1 picture may already be stored. Send it again?");
    EXPECT_EQ(ResendQuestion(2), "2 pictures may already be stored. Send them again?");
}

TEST(EntryRecords, AStampChangesWithTheFileAndIsMissingForNoFile) {
    const test::TempDir dir;
    const std::filesystem::path file = dir.write("a.jpg", "picture");
    const std::optional<FileStamp> first = StampOf(file);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size, 7U);
    std::ofstream(file, std::ios::app) << "!";
    EXPECT_NE(StampOf(file), first);
    EXPECT_EQ(StampOf(dir.path()), std::nullopt);
    EXPECT_EQ(StampOf(file.string() + ".gone"), std::nullopt);
}

} // namespace
} // namespace trelvo

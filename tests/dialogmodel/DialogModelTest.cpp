// The dialog's behaviour as one table, without any window: for the pairs of
// state and event a dialog meets, the state that follows and what the front
// end must do. Pairs that cannot occur (a run's report while idle) are left out.

#include "dialogmodel/DialogModel.h"

#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <vector>

namespace trelvo {
namespace {

using enum RunState;
using enum DialogEvent;

const char* Name(RunState state) {
    switch (state) {
    case Idle:
        return "Idle";
    case Uploading:
        return "Uploading";
    case AbortRequested:
        return "AbortRequested";
    case NotStarted:
        return "NotStarted";
    case Finished:
        return "Finished";
    }
    return "?";
}

const char* Name(DialogEvent event) {
    switch (event) {
    case Upload:
        return "Upload";
    case Cancel:
        return "Cancel";
    case AccountLink:
        return "AccountLink";
    case WorkerNotStarted:
        return "WorkerNotStarted";
    case RunFailed:
        return "RunFailed";
    case RunEnded:
        return "RunEnded";
    }
    return "?";
}

struct Row {
    RunState state;
    DialogEvent event;
    bool saveLoginChecked;
    RunState next;
    DialogEffects effects;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << Name(row.state) << '_' << Name(row.event) << (row.saveLoginChecked ? "_saving" : "");
}

constexpr DialogEffects None{};

const std::vector<Row> Table = {
    // Upload starts a run from idle, which saves its login once a file is
    // accepted, when asked to.
    {Idle, Upload, false, Uploading, {.startWorker = true}},
    {Idle, Upload, true, Uploading, {.saveLoginWhenAccepted = true, .startWorker = true}},
    // While a run goes on Upload starts nothing, and saves nothing: no
    // server has taken what was typed since.
    {Uploading, Upload, false, Uploading, None},
    {Uploading, Upload, true, Uploading, None},
    {AbortRequested, Upload, true, AbortRequested, None},
    {NotStarted, Upload, false, NotStarted, None},
    {Finished, Upload, true, Finished, None},
    // Cancel closes an idle dialog, saving nothing; during a run it asks once.
    {Idle, Cancel, true, Finished, {.closeDialog = true}},
    {Uploading, Cancel, false, AbortRequested, {.requestAbort = true}},
    {AbortRequested, Cancel, false, AbortRequested, None},
    {NotStarted, Cancel, false, Finished, {.closeDialog = true}},
    {Finished, Cancel, false, Finished, None},
    // The account page opens in every state of an open dialog; a run goes on.
    {Idle, AccountLink, false, Idle, {.openAccountPage = true}},
    {Uploading, AccountLink, false, Uploading, {.openAccountPage = true}},
    {AbortRequested, AccountLink, false, AbortRequested, {.openAccountPage = true}},
    {Finished, AccountLink, false, Finished, None},
    // What the run reports.
    {Uploading, WorkerNotStarted, false, NotStarted, None},
    {Uploading, RunFailed, false, Idle, {.focusUpload = true}},
    {AbortRequested, RunFailed, false, Idle, {.focusUpload = true}},
    {Uploading, RunEnded, false, Finished, {.closeDialog = true}},
    {AbortRequested, RunEnded, false, Finished, {.closeDialog = true}},
};

class DialogTable : public testing::TestWithParam<Row> {};

TEST_P(DialogTable, StateAndEffects) {
    const Row& row = GetParam();
    EXPECT_EQ(NextState(row.state, row.event, row.saveLoginChecked),
              (DialogTransition{row.next, row.effects}));
}

INSTANTIATE_TEST_SUITE_P(EveryRow, DialogTable, testing::ValuesIn(Table),
                         [](const testing::TestParamInfo<Row>& row) {
                             std::ostringstream name;
                             PrintTo(row.param, &name);
                             return name.str();
                         });

TEST(DialogControls, UploadOnlyWhenIdleAndEnterNeverCancelsARun) {
    EXPECT_EQ(ControlsFor(Idle), (ControlStates{true, false, true}));
    for (const RunState running : {Uploading, AbortRequested, NotStarted}) {
        EXPECT_EQ(ControlsFor(running), (ControlStates{false, true, false})) << Name(running);
    }
}

TEST(DialogModelRun, TheRunKeepsTheLoginItStartedWith) {
    DialogModel model;
    EXPECT_TRUE(model.handle(Upload, {u"alice", u"pw"}, true).startWorker);
    // Typed during the run: neither given to the running worker nor saved.
    const DialogEffects during = model.handle(Upload, {u"bob", u"other"}, true);
    EXPECT_EQ(during, DialogEffects{});
    EXPECT_EQ(model.runSnapshot().userName, u"alice");
    EXPECT_EQ(model.runSnapshot().password, u"pw");

    EXPECT_TRUE(model.handle(Cancel).requestAbort);
    EXPECT_TRUE(model.handle(RunFailed).focusUpload);
    EXPECT_EQ(model.state(), Idle);
    // A failed run leaves no abort request behind: the next Upload starts afresh.
    EXPECT_TRUE(model.handle(Upload, {u"bob", u"other"}, false).startWorker);
    EXPECT_EQ(model.runSnapshot().userName, u"bob");
    EXPECT_TRUE(model.handle(Cancel).requestAbort);
}

TEST(DialogTexts, CaptionAccountPageAndFileList) {
    EXPECT_EQ(DialogCaption("upload.trelvo.com"),
              "Upload pictures to my trelvo (upload.trelvo.com)");
    EXPECT_EQ(AccountPageUrl("127.0.0.1:4711"), "http://127.0.0.1:4711/createaccount.php");
    EXPECT_EQ(AccountLinkTarget("upload.trelvo.com"), "http://upload.trelvo.com");
    const std::vector<std::filesystem::path> files = {"/pictures/IMG_0042.JPG", "", "a.png",
                                                      "a.png"};
    DialogModel model;
    model.appendFiles(files);
    EXPECT_EQ(FileListText(model.entries()),
              "Files to be uploaded:\nimg_0042.jpg\n\na.png\na.png\n");
    EXPECT_EQ(FileListText({}), "Files to be uploaded:\n");
}

} // namespace
} // namespace trelvo

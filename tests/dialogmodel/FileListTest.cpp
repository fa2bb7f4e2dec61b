// The dialog's list as a run and the user change it: what each entry shows
// and says, from the model's own events.
#include "dialogmodel/DialogModel.h"
#include "dialogmodel/RunPresenter.h"
#include "tests/support/TypicalOutcomes.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace trelvo {
namespace {

// Drives a DialogModel through marks, finished files and a removal, and compares the wording that
// its entries then produce. A Step pairs the name of an event with the words expected after it,
// and one model carries its state from step to step, so the order of the steps matters. The later
// tests build entries directly or from a fresh model, to check marks, the list as text, the status
// line and escaped names.
struct Step {
    const char* event;
    // One string for each entry, in list order. The vectors are compared whole, so a missing,
    // extra or moved entry fails the step too.
    std::vector<std::string> words; // each entry's words after the event
};

TEST(FileList, EachEventGivesItsEntriesTheirMarksAndWords) {
    DialogModel model;
    // The capital in A.jpg is deliberate input: the words expected below say a.jpg, so the shown
    // name is lower-cased while the path keeps its case.
    const std::vector<std::filesystem::path> files = {"/p/A.jpg", "/p/b.jpg", "/p/c.jpg",
                                                      "/p/d.jpg"};
    model.appendFiles(files);
    // A run that takes a, tries b again and loses its answer, and stops at
    // c's error; d is never reached.
    const TransferOutcome serverError{FileOutcome::HttpError, 500};
    // Not a final outcome here: its text is handed to mark() as the reason for the next try, and
    // no entry is finished with it.
    const TransferOutcome refused{FileOutcome::NoConnection};
    const TransferOutcome noAnswer{FileOutcome::MayHaveBeenStored};
    const FileStamp stamp{2000, {}};
    // The lambdas capture the model and the outcomes by reference, so the table has to stay in
    // their scope. The first event does nothing, which lets the untouched list be checked by the
    // same loop.
    const std::vector<std::pair<std::function<void()>, Step>> steps = {
        {[] {},
         {"before the run",
          {"a.jpg: to be uploaded", "b.jpg: to be uploaded", "c.jpg: to be uploaded",
           "d.jpg: to be uploaded"}}},
        {[&] { model.mark(0, FileMark::Sending); },
         {"a is sent",
          {"a.jpg: uploading", "b.jpg: to be uploaded", "c.jpg: to be uploaded",
           "d.jpg: to be uploaded"}}},
        {[&] {
             model.finishEntry(0, {FileOutcome::Accepted, 200}, std::nullopt);
         },
         {"a is taken",
          {"a.jpg: uploaded", "b.jpg: to be uploaded", "c.jpg: to be uploaded",
           "d.jpg: to be uploaded"}}},
        {[&] { model.mark(1, FileMark::Retrying, to_string(refused)); },
         {"b waits for its next try",
          {"a.jpg: uploaded", "b.jpg: trying again: no connection to the server",
           "c.jpg: to be uploaded", "d.jpg: to be uploaded"}}},
        {[&] { model.finishEntry(1, noAnswer, stamp); },
         {"b's answer is lost",
          {"a.jpg: uploaded", "b.jpg: may have been stored: no answer came",
           "c.jpg: to be uploaded", "d.jpg: to be uploaded"}}},
        {[&] { model.finishEntry(2, serverError, std::nullopt); },
         {"c fails",
          {"a.jpg: uploaded", "b.jpg: may have been stored: no answer came",
           "c.jpg: not uploaded: the server answered with an error (HTTP 500)",
           "d.jpg: to be uploaded"}}},
        // A later try of b that fails plainly cannot take the earlier one
        // out of the account.
        {[&] { model.finishEntry(1, serverError, stamp); },
         {"b fails on a second run",
          {"a.jpg: uploaded", "b.jpg: may have been stored: no answer came",
           "c.jpg: not uploaded: the server answered with an error (HTTP 500)",
           "d.jpg: to be uploaded"}}},
        {[&] { model.removeEntries(0, 2); },
         {"a and b are removed",
          {"c.jpg: not uploaded: the server answered with an error (HTTP 500)",
           "d.jpg: to be uploaded"}}},
    };
    for (const auto& [event, step] : steps) {
        // The event has to run before the words are gathered, since the model is read afresh after
        // each change.
        event();
        std::vector<std::string> words;
        for (const FileEntry& entry : model.entries()) {
            words.push_back(EntryWords(entry));
        }
        EXPECT_EQ(words, step.words) << step.event;
    }
    // After a and b are removed, index 0 is c, whose plain HTTP error leaves it recorded as not
    // stored.
    EXPECT_EQ(model.entries()[0].record.state, StoredState::NotStored);
    // The paths shrink together with the entries, so a next run would be given c and d alone.
    EXPECT_EQ(model.paths(), (std::vector<std::filesystem::path>{"/p/c.jpg", "/p/d.jpg"}));
}

TEST(FileList, EveryWayAFileEndsHasItsMarkAndItsReason) {
    for (const TransferOutcome& outcome : test::EveryFailure()) {
        // A new model for each outcome, because an earlier one can affect what a later one shows,
        // as b does in the test above.
        DialogModel model;
        const std::filesystem::path file = "/p/x.jpg";
        model.appendFiles(std::span(&file, 1));
        model.finishEntry(0, outcome, std::nullopt);
        const FileEntry& entry = model.entries()[0];
        const std::string words = EntryWords(entry);
        SCOPED_TRACE(words);
        // Never "not uploaded" for a picture the account may hold.
        switch (outcome.kind) {
        case FileOutcome::MayHaveBeenStored:
            EXPECT_EQ(entry.mark, FileMark::MayHaveBeenStored);
            break;
        // These kinds concern the file on disk, so the expected reason comes from the kind alone.
        case FileOutcome::FileNotFound:
        case FileOutcome::FileIsFolder:
        case FileOutcome::NotRegularFile:
        case FileOutcome::NoPermission:
        case FileOutcome::LinkLoop:
        case FileOutcome::PathTooLong:
            EXPECT_EQ(entry.mark, FileMark::CannotBeSent);
            EXPECT_EQ(words, "x.jpg: cannot be sent: " + std::string(to_string(outcome.kind)));
            break;
        // Any kind not named above lands here, so a new outcome is expected to read as not
        // uploaded until it gets a case. The whole outcome is turned into text, which can add
        // detail such as "(HTTP 500)".
        default:
            EXPECT_EQ(entry.mark, FileMark::NotUploaded);
            EXPECT_EQ(words, "x.jpg: not uploaded: " + to_string(outcome));
        }
    }
}

TEST(FileList, MarksShowOnlyOnceAFileHasAStateAndTheListReadsAsText) {
    DialogModel model;
    const std::vector<std::filesystem::path> files = {"/p/a.jpg", "/p/b.jpg"};
    model.appendFiles(files);
    // Entries that were only appended have no state to tell, so the text lists bare names.
    EXPECT_FALSE(ShowsMarks(model.entries()));
    EXPECT_EQ(FileListText(model.entries()), "Files to be uploaded:\na.jpg\nb.jpg\n");
    // Marking b alone also changes the line of a: once one entry has a state, a is written with
    // "to be uploaded".
    model.mark(1, FileMark::CannotBeSent, "the file was not found");
    EXPECT_TRUE(ShowsMarks(model.entries()));
    EXPECT_EQ(FileListText(model.entries()), "Files to be uploaded:\na.jpg: to be uploaded\n"
                                             "b.jpg: cannot be sent: the file was not found\n");
    // An empty list has no entry with a state, so it shows no marks.
    EXPECT_FALSE(ShowsMarks({}));
}

TEST(FileList, TheStatusNamesTheFirstFileThatCannotBeSentAndHowMany) {
    FileEntry gone{"/p/gone.png", FileMark::CannotBeSent, "the file was not found"};
    // The whole text carries the count and the brief one drops it, keeping the name and the
    // reason.
    EXPECT_EQ(UnsendableStatus(gone, 1, 3),
              (StatusText{"gone.png: the file was not found (1 of 3 files cannot be sent)",
                          "gone.png: the file was not found"}));
    // Alone in the list, the count says nothing more.
    EXPECT_EQ(UnsendableStatus(gone, 1, 1), (StatusText{"gone.png: the file was not found", {}}));
    // The long name is cut to its first six characters, an ellipsis and its last ten, ".jpg"
    // included: img_20, then he_sea.jpg.
    gone.path = "/p/IMG_20240817_183045_holiday_by_the_sea.jpg";
    EXPECT_EQ(UnsendableStatus(gone, 2, 50).brief,
              "img_20\u2026he_sea.jpg: the file was not found");
}

// A name is drawn as text, but what would turn its line around or break it
// is shown as an escape: in the list's words, the list as text, and on the
// status line of a file that cannot be sent and of one that failed.
TEST(FileList, ANameThatWouldReorderOrBreakItsLineIsShownEscaped) {
    // U+202E would make the first name read as catexe.jpg. The fourth path is split into two
    // literals because a hex escape takes in each hex digit that follows, so the 2 would otherwise
    // join \x9b.
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"/p/cat\u202egpj.exe", "cat\\u202egpj.exe"},
        {"/p/\u2067x\u2069.jpg", "\\u2067x\\u2069.jpg"},
        {"/p/a\nb\r.jpg", "a\\x0ab\\x0d.jpg"},
        {"/p/a\xc2\x9b"
         "2j\x1b.jpg",
         "a\\u009b2j\\x1b.jpg"},
        {"/p/a\x9b.jpg", "a\\x9b.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string shown(c.shown);
        FileEntry entry{c.path, FileMark::CannotBeSent, "the file was not found"};
        EXPECT_EQ(EntryName(entry), shown);
        EXPECT_EQ(EntryWords(entry), shown + ": cannot be sent: the file was not found");
        // The list ends each entry with a line break of its own, so a raw one inside a name would
        // make one file look like two.
        EXPECT_EQ(FileListText(std::span(&entry, 1)),
                  "Files to be uploaded:\n" + shown + ": cannot be sent: the file was not found\n");
        EXPECT_EQ(UnsendableStatus(entry, 1, 1).whole, shown + ": the file was not found");
        // This function takes the path instead of an entry, so it has to escape the name by
        // itself.
        EXPECT_EQ(FailureStatus(c.path, TransferOutcome{FileOutcome::TimedOut}).whole,
                  shown + " was not uploaded: the server took too long");
    }
}

} // namespace
} // namespace trelvo

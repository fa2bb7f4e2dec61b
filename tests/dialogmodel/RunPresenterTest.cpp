// What a dialog draws for each course a run can take: events in, the
// display's calls out, as one table.

#include "dialogmodel/RunPresenter.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace trelvo {
namespace {

using enum TransferPhase;

// Feeds a RunPresenter lists of run events and compares the display calls it makes, in order, with
// the calls expected. Small helpers turn observer calls into stored functions, tables join them
// into courses of a run, and this display writes down what reaches it as text. The presenter
// remembers the file, the bar's position and the outcome between events, so each course gets a new
// presenter and display. Further tests check the wording itself: brief texts, waits, shares of a
// longer list and shortened names.
class RecordingDisplay final : public RunDisplay {
public:
    void setProgressRange(int minimum, int maximum) override {
        calls.push_back("range " + std::to_string(minimum) + " " + std::to_string(maximum));
    }
    void setProgressPosition(int position) override {
        calls.push_back("pos " + std::to_string(position));
    }
    // Records the whole wording only; the brief one is compared by a later test with a display of
    // its own.
    void setStatus(const StatusText& text) override { calls.push_back("status " + text.whole); }
    void showMessage(std::string_view text, std::string_view caption) override {
        // The caption is written before the text, though it is the second argument. Expected
        // strings such as Complete rely on this order.
        calls.push_back("message " + std::string(caption) + ": " + std::string(text));
    }

    // One sequence for the four kinds of call, so a table also fixes the order between them, such
    // as a message before the status that follows it.
    std::vector<std::string> calls;
};

using Event = std::function<void(RunObserver&)>;

// These lists have to be named objects that outlive the tables, because Started and File keep
// references to them. They also stand above the tables in this file, so they are initialized
// first.
const std::vector<std::filesystem::path> NoFiles;
const std::vector<std::filesystem::path> OneFile{"/home/ann/Pictures/a.png"};
const std::vector<std::filesystem::path> TwoFiles{"/home/ann/Pictures/a.png", "/tmp/b.jpg"};

Event Started(const std::vector<std::filesystem::path>& files) {
    // Captures the list by reference: a temporary passed here would be gone by the time the event
    // runs.
    return [&files](RunObserver& o) { o.runStarted(files); };
}
Event File(std::size_t index, const std::vector<std::filesystem::path>& files, std::uint64_t size) {
    // The index and size are copied, but the list is referenced and files[index] is read when the
    // event runs, so the index must lie within the list.
    return [=, &files](RunObserver& o) { o.fileStarted(index, files[index], size); };
}
Event Phase(std::size_t index, TransferPhase phase) {
    return [=](RunObserver& o) { o.phaseChanged(index, phase); };
}
Event Bytes(std::uint64_t sent, std::uint64_t size) {
    // The bytes are reported for file 0, whatever file is under way. A course that sends a later
    // file therefore gives it no pieces, as the tables do by sending b.jpg through SentWhole with
    // size 0.
    return [=](RunObserver& o) { o.bytesSent(0, sent, size); };
}
Event Finished(std::size_t index, const TransferOutcome& outcome) {
    // The outcome is captured by copy, so callers can pass a temporary built in the table.
    return [=](RunObserver& o) { o.fileFinished(index, outcome); };
}
Event Retry(std::size_t index, int attempt, std::chrono::milliseconds delay, FileOutcome reason) {
    // The attempts allowed are fixed at 4, which is where the "of 4" in the expected texts comes
    // from. The outcome carries the reason alone, without a status or addresses tried.
    return [=](RunObserver& o) { o.retryScheduled(index, {attempt, 4, delay, {reason}}); };
}
Event Grace(std::size_t index, std::chrono::milliseconds grace) {
    return [=](RunObserver& o) { o.cancelGraceStarted(index, grace); };
}
Event Ended(RunEnd end) {
    return [=](RunObserver& o) { o.runFinished(end); };
}

// One file of `size` bytes sent whole in pieces of `piece` bytes, its reply read.
std::vector<Event> SentWhole(std::size_t index, const std::vector<std::filesystem::path>& files,
                             std::uint64_t size, std::uint64_t piece) {
    std::vector<Event> events{File(index, files, size), Phase(index, Connecting),
                              Phase(index, Sending)};
    // A size of 25000 in pieces of 10000 reports 10000, 20000 and 25000. A size of 0 reports
    // nothing, so the course goes straight from Sending to AwaitingReply. The piece must be above
    // 0, or the loop would not end for a file with bytes.
    for (std::uint64_t sent = 0; sent < size;) {
        // The cap makes the last report equal the size exactly, even when the pieces don't divide
        // it.
        sent = std::min(size, sent + piece);
        events.push_back(Bytes(sent, size));
    }
    events.push_back(Phase(index, AwaitingReply));
    events.push_back(Phase(index, ReplyRead));
    return events;
}

// Lets a table mix single events in braces with the whole sequence that SentWhole returns, keeping
// their order.
std::vector<Event> Join(std::initializer_list<std::vector<Event>> parts) {
    std::vector<Event> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Written as RecordingDisplay records a message: the caption, a colon, then the text.
const std::string Complete = "message Trelvo upload Status: Upload complete.";
const std::string NotAwaited =
    "status a.png was sent whole, but no answer came, so it may have been stored";

struct Case {
    const char* name;
    // Played in order on one presenter. Runs with a file under way call Started first, then File,
    // its phases and Finished, and Ended comes last.
    std::vector<Event> events;
    // The full record, so a position drawn twice or a status too many fails the case as surely as
    // a missing one.
    std::vector<std::string> calls;
};

// Each file has ten steps and the range ends one above them: 11 for one file, 21 for two. Sending
// draws the file's base plus 1, the bytes add up to eight eighths, and ReplyRead draws base plus
// 10. For 25000 bytes, 10000 sent is 3.2 eighths and draws 4, 20000 is 6.4 and draws 7, and 25000
// draws 9. AwaitingReply is also 9, so it draws nothing new there, but an empty file jumps to it
// from 1. The second file has base 10 and draws 11, 19 and 20.
const Case Cases[] = {
    {"an empty list completes at once",
     {Started(NoFiles), Ended(RunEnd::Completed)},
     {"range 0 1", "pos 0", Complete}},
    {"pieces move the bar by eighths, each position drawn once",
     Join({{Started(OneFile)},
           SentWhole(0, OneFile, 25000, 10000),
           {Finished(0, {FileOutcome::Accepted, 200}), Ended(RunEnd::Completed)}}),
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 4", "pos 7", "pos 9", "pos 10",
      Complete}},
    {"every eighth of a file in many pieces",
     Join({{Started(OneFile)},
           SentWhole(0, OneFile, 80000, 5000),
           {Finished(0, {FileOutcome::Accepted, 200}), Ended(RunEnd::Completed)}}),
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 2", "pos 3", "pos 4", "pos 5",
      "pos 6", "pos 7", "pos 8", "pos 9", "pos 10", Complete}},
    {"each file starts where the one before ended; empty files skip the eighths",
     Join({{Started(TwoFiles)},
           SentWhole(0, TwoFiles, 0, 10000),
           {Finished(0, {FileOutcome::Accepted, 200})},
           SentWhole(1, TwoFiles, 0, 10000),
           {Finished(1, {FileOutcome::Accepted, 200}), Ended(RunEnd::Completed)}}),
     {"range 0 21", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "status Uploading b.jpg", "pos 11", "pos 19", "pos 20", Complete}},
    {"an abort seen after an accepted file",
     Join({{Started(TwoFiles)},
           SentWhole(0, TwoFiles, 0, 10000),
           {Finished(0, {FileOutcome::Accepted, 200}), Ended(RunEnd::Aborted)}}),
     {"range 0 21", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "message Trelvo upload Status: Upload aborted."}},
    {"a rejected login: its message, then the reason on the status line",
     Join({{Started(OneFile)},
           SentWhole(0, OneFile, 3, 10000),
           {Finished(0, {FileOutcome::LoginRejected, 200}), Ended(RunEnd::Failed)}}),
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "message Trelvo upload Status: Invalid username or password",
      "status a.png was not uploaded: the server rejected the login"}},
    {"a failure in processing",
     Join({{Started(OneFile)},
           SentWhole(0, OneFile, 3, 10000),
           {Finished(0, {FileOutcome::ProcessingError, 200}), Ended(RunEnd::Failed)}}),
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "message Trelvo upload Status: There was an error processing your request",
      "status a.png was not uploaded: the server could not process it"}},
    {"no connection: the bar stays, no message",
     {Started(OneFile), File(0, OneFile, 3), Phase(0, Connecting),
      Finished(0, {FileOutcome::NoConnection}), Ended(RunEnd::Failed)},
     {"range 0 11", "pos 0", "status Uploading a.png",
      "status a.png was not uploaded: no connection to the server"}},
    {"an HTTP error names its status",
     Join({{Started(OneFile)},
           SentWhole(0, OneFile, 3, 10000),
           {Finished(0, {FileOutcome::HttpError, 503}), Ended(RunEnd::Failed)}}),
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "status a.png was not uploaded: the server answered with an error (HTTP 503)"}},
    {"a cancel while sending keeps the last step",
     {Started(OneFile), File(0, OneFile, 20000), Phase(0, Connecting), Phase(0, Sending),
      Bytes(10000, 20000), Finished(0, {FileOutcome::CancelledWhileSending}),
      Ended(RunEnd::Failed)},
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 5",
      "status a.png was not uploaded: cancelled while it was being sent"}},
    {"the failure names the file that failed, not the first",
     Join({{Started(TwoFiles)},
           SentWhole(0, TwoFiles, 0, 10000),
           {Finished(0, {FileOutcome::Accepted, 200}), File(1, TwoFiles, 3), Phase(1, Connecting),
            Phase(1, Sending), Phase(1, AwaitingReply), Finished(1, {FileOutcome::CutShort}),
            Ended(RunEnd::Failed)}}),
     {"range 0 21", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "status Uploading b.jpg", "pos 11", "pos 19",
      "status b.jpg was not uploaded: the connection broke off"}},
    {"a file sent whole whose answer was not awaited may have been stored",
     Join({{Started(OneFile)},
           SentWhole(0, OneFile, 3, 10000),
           {Finished(0, {FileOutcome::MayHaveBeenStored}), Ended(RunEnd::Failed)}}),
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10", NotAwaited}},
};

// Runs over part of a list of 50, 17 accepted before: what the status line
// says of the whole list.
struct ShareCase {
    const char* name;
    // Pictures kept out of the run because they may be stored already. With 0 a completed run
    // shows its usual message; with 2 a status with the count takes its place.
    int leftOut;
    std::vector<Event> events;
    // The failure texts here end with the share of the whole list, which the cases above lack
    // because their presenter is given no totals.
    std::vector<std::string> calls;
};

// 17 were uploaded before and a.png is accepted in this run, which makes 18. The file that may
// have been stored is not counted.
const std::string MaybeStoredOfTheList = "status b.jpg was sent whole, but no answer came, so it "
                                         "may have been stored (18 of 50 already uploaded)";
// Nothing is accepted in this run, so the count stays at 17. The wait comes after the reason and
// before the share.
const std::string BackOffOfTheList =
    "status a.png was not uploaded: the server could not process it; the server asks to wait 40 s "
    "(too many failed logins) (17 of 50 already uploaded)";

// A retry first moves the bar back to the file's base, then says how long it waits: b.jpg goes
// from 11 to 10. The next Connecting puts "Uploading b.jpg" back on the status line, and Sending
// draws 11 again. Delays are rounded to whole seconds, so 4400 ms reads as 4 s. In the cancelled
// course ReplyRead still moves the bar to 20 after the grace status, although the outcome is that
// no answer came.
const ShareCase ShareCases[] = {
    {"a wait before each try, the file's steps again from its base",
     0,
     Join({{Started(TwoFiles)},
           SentWhole(0, TwoFiles, 0, 10000),
           {Finished(0, {FileOutcome::Accepted, 200}), File(1, TwoFiles, 3), Phase(1, Connecting),
            Phase(1, Sending), Retry(1, 2, std::chrono::milliseconds(2000), FileOutcome::CutShort),
            Phase(1, Connecting), Phase(1, Sending),
            Retry(1, 3, std::chrono::milliseconds(4400), FileOutcome::NoConnection),
            Phase(1, Connecting), Phase(1, Sending), Phase(1, AwaitingReply), Phase(1, ReplyRead),
            Finished(1, {FileOutcome::Accepted, 200}), Ended(RunEnd::Completed)}}),
     {"range 0 21", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "status Uploading b.jpg", "pos 11", "pos 10",
      "status Retrying b.jpg in 2 s: the connection broke off (attempt 2 of 4)",
      "status Uploading b.jpg", "pos 11", "pos 10",
      "status Retrying b.jpg in 4 s: no connection to the server (attempt 3 of 4)",
      "status Uploading b.jpg", "pos 11", "pos 19", "pos 20", Complete}},
    {"a Cancel while the answer is awaited, none in time: the tally of the whole list",
     0,
     Join({{Started(TwoFiles)},
           SentWhole(0, TwoFiles, 0, 10000),
           {Finished(0, {FileOutcome::Accepted, 200}), File(1, TwoFiles, 3), Phase(1, Connecting),
            Phase(1, Sending), Phase(1, AwaitingReply), Grace(1, std::chrono::milliseconds(2000)),
            Phase(1, ReplyRead), Finished(1, {FileOutcome::MayHaveBeenStored}),
            Ended(RunEnd::Failed)}}),
     {"range 0 21", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "status Uploading b.jpg", "pos 11", "pos 19",
      "status Cancelling: waiting up to 2 s for the server's answer to b.jpg", "pos 20",
      MaybeStoredOfTheList}},
    {"the login back-off: its message, and the wait beside it",
     0,
     {Started(OneFile), File(0, OneFile, 3), Phase(0, Connecting),
      Finished(0, {.kind = FileOutcome::ProcessingError,
                   .httpStatus = 429,
                   .sent = RequestSent::Whole,
                   .retryAfter = std::chrono::seconds(40)}),
      Ended(RunEnd::Failed)},
     {"range 0 11", "pos 0", "status Uploading a.png",
      "message Trelvo upload Status: There was an error processing your request",
      BackOffOfTheList}},
    {"all sent but what was left out: no completion, the count instead",
     2,
     Join({{Started(OneFile)},
           SentWhole(0, OneFile, 0, 10000),
           {Finished(0, {FileOutcome::Accepted, 200}), Ended(RunEnd::Completed)}}),
     {"range 0 11", "pos 0", "status Uploading a.png", "pos 1", "pos 9", "pos 10",
      "status 2 pictures that may already be stored were left out (18 of 50 already uploaded)"}},
};

TEST(RunPresenter, TellsTheWholeListOfARunOverPartOfIt) {
    for (const ShareCase& c : ShareCases) {
        RecordingDisplay display;
        // A list of 50 with 17 uploaded before this run. The events themselves know nothing of
        // these totals, since Started names only the files of the run.
        RunPresenter presenter(display, {50, 17, c.leftOut});
        for (const Event& event : c.events) {
            event(presenter);
        }
        EXPECT_EQ(display.calls, c.calls) << c.name;
    }
    // One picture takes the singular, "picture" and "was"; the table above covers the plural with
    // 2.
    EXPECT_EQ(LeftOutStatus(1, 2, 3).whole,
              "1 picture that may already be stored was left out (2 of 3 already uploaded)");
    // Waits as both front ends say them: to the nearest second, and a short
    // one never as none.
    EXPECT_EQ(WaitText(std::chrono::milliseconds(200)), "1 s");
    // 1499 ms is rounded down to 1 s and 2500 ms up to 3 s, so a half goes up. 200 ms would round
    // to 0 and is raised to 1 s, while a wait of exactly 0 stays 0 s.
    EXPECT_EQ(WaitText(std::chrono::milliseconds(1499)), "1 s");
    EXPECT_EQ(WaitText(std::chrono::milliseconds(2500)), "3 s");
    EXPECT_EQ(WaitText(std::chrono::milliseconds(0)), "0 s");
}

TEST(RunPresenter, DrawsEachCourseOfARun) {
    for (const Case& c : Cases) {
        RecordingDisplay display;
        // No totals are passed, so no share of a longer list may appear in these texts.
        RunPresenter presenter(display);
        for (const Event& event : c.events) {
            event(presenter);
        }
        // The case's name is printed on failure, as the loop alone would not tell which course
        // went wrong.
        EXPECT_EQ(display.calls, c.calls) << c.name;
    }
}

// Every reason a file can fail with reaches the status line in its own words,
// under the name the status line gave the file while it was sent.
TEST(RunPresenter, TheFailureStatusNamesTheFileAndTheReason) {
    for (const FileOutcome kind :
         {FileOutcome::FileNotFound, FileOutcome::ChangedWhileSent, FileOutcome::TimedOut,
          FileOutcome::Redirect, FileOutcome::LoginRejected, FileOutcome::NoConnection,
          FileOutcome::BadReply, FileOutcome::AnsweredEarly}) {
        // The same 302 goes with each kind, and the expected text comes from to_string of the same
        // outcome. The test therefore checks the sentence around the reason and the lower-cased
        // name, not the wording of the reason itself.
        const TransferOutcome outcome{kind, 302};
        EXPECT_EQ(FailureStatus("/x/Holiday.PNG", outcome).whole,
                  "holiday.png was not uploaded: " + to_string(outcome));
    }
}

// What each status says briefly, for a box too small for the whole: the
// file, shortened, and the reason, without the addresses tried, the share
// uploaded or the attempt.
TEST(RunPresenter, EveryLongStatusHasABriefWordingThatKeepsTheReason) {
    const std::filesystem::path longName = "/p/IMG_20260712_183045_harbour.jpg";
    TransferOutcome refused{FileOutcome::NoConnection};
    // The addresses tried belong to the whole wording only, so the brief texts expected below must
    // lack them.
    refused.tried = "upload.trelvo.com:80 at [2001:db8::1]:80, 192.0.2.1:80";
    // The first six characters, an ellipsis and the last ten, extension included: img_20, then
    // arbour.jpg.
    const std::string shortName = "img_20\u2026arbour.jpg";

    // Keeps the last status with both its wordings, unlike RecordingDisplay, and ignores the bar
    // and the messages.
    struct Shown final : RunDisplay {
        void setProgressRange(int, int) override {}
        void setProgressPosition(int) override {}
        void setStatus(const StatusText& text) override { last = text; }
        void showMessage(std::string_view, std::string_view) override {}
        StatusText last;
    };
    const std::vector<std::filesystem::path> files{longName};
    // Plays the events on a new presenter and returns the status left standing at the end, so an
    // earlier "Uploading" does not count once a later status replaces it.
    const auto shown = [&](const std::vector<Event>& events) {
        Shown display;
        // 2 of 300 are uploaded before the run. The share appears below only in the status after
        // the run has ended, not while a file is sent or waits for its next try.
        RunPresenter presenter(display, {300, 2, 0});
        for (const Event& event : events) {
            event(presenter);
        }
        return display.last;
    };
    const std::string reason = "no connection to the server";
    const std::string tried = " (tried " + refused.tried + ")";

    // The brief wording shortens the name but keeps the verb. The events start with File, without
    // a Started before it.
    EXPECT_EQ(shown({File(0, files, 1)}),
              (StatusText{"Uploading img_20260712_183045_harbour.jpg", "Uploading " + shortName}));
    EXPECT_EQ(shown({File(0, files, 1),
                     [&](RunObserver& o) {
                         // Calls the observer directly because the Retry helper builds its outcome
                         // from the kind alone and would lose the addresses tried.
                         o.retryScheduled(0, {2, 4, std::chrono::seconds(4), refused});
                     }}),
              (StatusText{"Retrying img_20260712_183045_harbour.jpg in 4 s: " + reason + tried +
                              " (attempt 2 of 4)",
                          "Retrying " + shortName + " in 4 s: " + reason}));
    // The whole puts the reason first, then the addresses, then the share; the brief stops after
    // the reason.
    EXPECT_EQ(
        shown({Started(files), File(0, files, 1), Finished(0, refused), Ended(RunEnd::Failed)}),
        (StatusText{"img_20260712_183045_harbour.jpg was not uploaded: " + reason + tried +
                        " (2 of 300 already uploaded)",
                    shortName + " was not uploaded: " + reason}));

    // A short file that failed for a short reason is whole already, but for
    // the share; a note after the run goes with the whole only.
    Shown display;
    // One of three is uploaded before the run and the only file fails, so the share stays at 1 of
    // 3.
    RunPresenter presenter(display, {3, 1, 0});
    const std::vector<std::filesystem::path> shortFile{"/p/b.jpg"};
    // The note is given before the run starts and has to last until its end, where it follows the
    // share after a full stop. The brief wording leaves it out.
    presenter.setEndNote("Login not saved: this needs administrator rights");
    for (const Event& event : {Started(shortFile), File(0, shortFile, 1),
                               Finished(0, {FileOutcome::TimedOut}), Ended(RunEnd::Failed)}) {
        event(presenter);
    }
    EXPECT_EQ(display.last, (StatusText{"b.jpg was not uploaded: the server took too long (1 of 3 "
                                        "already uploaded). Login not saved: this needs "
                                        "administrator rights",
                                        "b.jpg was not uploaded: the server took too long"}));
}

TEST(RunPresenter, ABriefFileNameKeepsItsStartAndItsEndWhole) {
    EXPECT_EQ(BriefFileName("a.jpg"), "a.jpg");
    // Exactly 17 characters, the longest a shortened name gets: six, the ellipsis and ten. Cutting
    // here would save nothing, so the name stays whole.
    EXPECT_EQ(BriefFileName("seventeen_long.jp"), "seventeen_long.jp");
    // 23 characters become 17: img_20, the ellipsis, then 183045.jpg.
    EXPECT_EQ(BriefFileName("img_20260712_183045.jpg"), "img_20\u2026183045.jpg");
    // Characters of two and four bytes are never cut in half.
    std::string accents;
    // Thirty letters of two bytes each: 34 characters with the extension, but 64 bytes, so a cut
    // counted in bytes would give a different name.
    for (int i = 0; i < 30; ++i) {
        accents += "\u00e9";
    }
    // Twelve bytes are six of these letters. Six stay at the start, and six more with ".jpg" make
    // the ten at the end.
    EXPECT_EQ(BriefFileName(accents + ".jpg"),
              std::string(accents, 0, 12) + "\u2026" + std::string(accents, 0, 12) + ".jpg");
    std::string emoji;
    for (int i = 0; i < 24; ++i) {
        emoji += "\U0001F600";
    }
    // Without an extension the end is still ten characters: 40 bytes of four-byte characters,
    // after 24 bytes for the six at the start.
    EXPECT_EQ(BriefFileName(emoji),
              emoji.substr(0, 24) + "\u2026" + emoji.substr(emoji.size() - 40));
}

} // namespace
} // namespace trelvo

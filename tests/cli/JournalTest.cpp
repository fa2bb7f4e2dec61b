// The journal's own rules: every path survives the trip through a line, and
// a journal that holds what is not ours is read around, not trusted.

#include "cli/Journal.h"

#include "cli/ConsoleView.h"
#include "tests/support/LoopbackServer.h"
#include "upload/UploadWorker.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace trelvo::cli {
namespace {

using test::TempDir;

// Paths are bytes: whatever they hold comes back the same, and the line
// itself is plain UTF-8 with no control characters.
TEST(Journal, EveryPathRoundTrips) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"plain", "/home/ann/Pictures/b.jpg"},
        {"quotes and backslashes", R"(/tmp/a "b" \c\.jpg)"},
        {"control characters", std::string("/tmp/a\nb\r\t\x1b]0;x\a\x7f\x01.jpg")},
        {"UTF-8", "/tmp/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7.jpg"},
        {"a Latin-1 byte", "/tmp/caf\xe9.jpg"},
        {"a lone continuation byte and 0xff", "/tmp/\x80\xff.jpg"},
        {"a cut-off sequence", "/tmp/\xe2\x82.jpg"},
        {"an overlong slash", "/tmp/\xc0\xaf.jpg"},
        {"an encoded surrogate", "/tmp/\xed\xa0\x80.jpg"},
        {"past U+10FFFF", "/tmp/\xf4\x90\x80\x80.jpg"},
        {"the text of an escape", R"(/tmp/\udc80\u00e9.jpg)"},
        {"a nul byte", std::string("/tmp/a\0b", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string encoded = JsonString(c.bytes);
        for (const char ch : encoded) {
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20U);
            EXPECT_NE(ch, '\x7f');
        }
        std::string_view rest = encoded;
        const auto decoded = ParseJsonString(rest);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, c.bytes);
        EXPECT_TRUE(rest.empty());
    }
    // Told apart: a name in UTF-8 and the same letter as one Latin-1 byte.
    EXPECT_NE(JsonString("caf\xc3\xa9"), JsonString("caf\xe9"));
    EXPECT_EQ(JsonString("caf\xe9"), R"("caf\udce9")");
    EXPECT_EQ(JsonString("a\"\\\n"), R"("a\"\\\u000a")");
}

JournalEntry Entry(std::string path, StoredState outcome) {
    JournalEntry entry;
    entry.time = 1'799'005'200; // 2027-01-03T19:40:00Z
    entry.key = {"127.0.0.1:8080", "ann", std::move(path), 1234, 1'798'918'000'123'456'789};
    entry.outcome = outcome;
    entry.reason = "accepted";
    return entry;
}

TEST(Journal, ALineReadsBackAsWritten) {
    const JournalEntry entry = Entry("/tmp/caf\xe9\n.jpg", StoredState::MayHaveBeenStored);
    const std::string line = JournalLine(entry);
    EXPECT_EQ(line, "{\"time\":\"2027-01-03T19:40:00Z\",\"server\":\"127.0.0.1:8080\",\"user\":"
                    "\"ann\",\"path\":\"/tmp/caf\\udce9\\u000a.jpg\",\"size\":1234,\"mtime_ns\":"
                    "1798918000123456789,\"outcome\":\"may-have-been-stored\",\"reason\":"
                    "\"accepted\"}\n");
    const auto read = ParseJournalLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->key, entry.key);
    EXPECT_EQ(read->time, entry.time);
    EXPECT_EQ(read->outcome, entry.outcome);
    EXPECT_EQ(read->reason, entry.reason);
}

// Each line that is not a whole entry of ours is counted and passed over;
// the entries around it still count, and the last of a file's entries wins.
TEST(Journal, BrokenLinesAreCountedAndPassedOver) {
    TempDir dir;
    const std::string good = JournalLine(Entry("/tmp/a.jpg", StoredState::Accepted));
    std::string later = JournalLine(Entry("/tmp/b.jpg", StoredState::NotStored));
    const std::string text =
        "not json at all\n" + good + "\n" + // an empty line is no broken one
        good.substr(0, 40) + "\n" +         // cut off
        R"({"time":"2027-01-03T19:40:00Z","server":"s","user":"u","path":"/p","size":1,)"
        R"("mtime_ns":1,"outcome":"lost"})"
        "\n" + // an outcome of no one's
        R"({"time":"2027-01-03T19:40:00Z","server":"s","user":"u","path":"/p","size":-1,)"
        R"("mtime_ns":1,"outcome":"accepted"})"
        "\n" +
        "{\"path\":\"" + std::string(LongestJournalLine + 10, 'x') + "\"}\n" + // too long
        later + JournalLine(Entry("/tmp/b.jpg", StoredState::Accepted)) +
        later.substr(0, 30); // a crash in the middle of the last line
    const std::string path = dir.write("journal", text);
    std::string error;
    auto journal = Journal::Open(path, error);
    ASSERT_TRUE(journal.has_value()) << error;
    EXPECT_EQ(journal->brokenLines(), 6u);
    const JournalEntry* a = journal->latest(Entry("/tmp/a.jpg", StoredState::Accepted).key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->outcome, StoredState::Accepted);
    const JournalEntry* b = journal->latest(Entry("/tmp/b.jpg", StoredState::Accepted).key);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->outcome, StoredState::Accepted);

    // The next entry starts on a line of its own, not after the cut-off one.
    ASSERT_TRUE(journal->append(Entry("/tmp/c.jpg", StoredState::Accepted)));
    journal.reset();
    journal = Journal::Open(path, error);
    ASSERT_TRUE(journal.has_value()) << error;
    EXPECT_EQ(journal->brokenLines(), 6u);
    EXPECT_NE(journal->latest(Entry("/tmp/c.jpg", StoredState::Accepted).key), nullptr);
}

// What the journal says of a file over its tries: a plain failure takes no
// earlier copy out of the account, so a file that may have been stored stays
// so, and is sent again only with that said, until the server takes it.
TEST(Journal, APlainFailureLeavesWhatTheTriesBeforeLeft) {
    using enum StoredState;
    const struct {
        std::vector<StoredState> tries;
        const char* plan; // "send", "send, said" or "skip"
    } cases[] = {
        {{NotStored}, "send"},
        {{MayHaveBeenStored}, "send, said"},
        {{MayHaveBeenStored, NotStored}, "send, said"},
        {{MayHaveBeenStored, NotStored, NotStored}, "send, said"},
        {{NotStored, MayHaveBeenStored}, "send, said"},
        {{MayHaveBeenStored, NotStored, Accepted}, "skip"},
        {{Accepted, NotStored}, "skip"},
    };
    TempDir dir;
    const std::filesystem::path file = dir.write("c.jpg", "picture");
    const auto key = JournalKeyOf(file, "127.0.0.1:8080", "ann");
    ASSERT_TRUE(key.has_value());
    for (const auto& [tries, expected] : cases) {
        std::string lines;
        std::int64_t time = 1'799'005'200;
        for (const StoredState outcome : tries) {
            lines += JournalLine({time++, *key, outcome, "reason"});
        }
        std::string error;
        const auto journal = Journal::Open(dir.write("journal", lines), error);
        ASSERT_TRUE(journal.has_value()) << error;
        const JournalPlan plan =
            PlanFromJournal(*journal, std::span(&file, 1), key->server, key->user);
        const std::string got = !plan.skipped.empty()     ? "skip"
                                : !plan.sentAgain.empty() ? "send, said"
                                                          : "send";
        EXPECT_EQ(got, expected) << lines;
        if (got == "skip") {
            // Taken when it was accepted, not when a later try failed.
            const auto accepted = std::ranges::find(tries, Accepted) - tries.begin();
            EXPECT_EQ(journal->latest(*key)->time, 1'799'005'200 + accepted);
        }
    }
}

TEST(Journal, IsCreatedForItsOwnerOnly) {
    TempDir dir;
    const std::string path = dir.path() + "/new.journal";
    std::string error;
    ASSERT_TRUE(Journal::Open(path, error).has_value()) << error;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777U, 0600U);
}

// Files sent at once finish in any order, each on a thread of the run's: the
// journal records each as it finishes, once, and a rerun sends none again.
TEST(Journal, FilesFinishedAtOnceAreEachRecordedOnce) {
    TempDir dir;
    test::LoopbackServer server;
    std::vector<std::filesystem::path> files;
    files.reserve(20);
    for (int i = 0; i < 20; ++i) {
        // Sizes that differ, so that the files under way do not keep step.
        files.emplace_back(dir.write(
            "p" + std::to_string(i) + ".jpg",
            std::string(std::size_t{1000} * static_cast<std::size_t>((i * 7) % 20 + 1), 'p')));
    }
    const std::string path = dir.path() + "/uploads.journal";
    const std::string authority = server.uploadEndpoint().authority;
    const auto plan = [&] {
        std::string error;
        auto journal = Journal::Open(path, error);
        EXPECT_TRUE(journal.has_value()) << error;
        return std::pair{std::move(*journal),
                         PlanFromJournal(*journal, files, authority, "cli-test-user")};
    };
    {
        auto [journal, first] = plan();
        ASSERT_EQ(first.toSend.size(), files.size());
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> shown(std::tmpfile(), &std::fclose);
        JournalRecorder recorder(journal, first.keys, shown.get());
        ConsoleView view(shown.get(), shown.get(), false, first.toSend, Verbosity::Normal, false,
                         4);
        TeeObserver recordedThenShown(recorder, view);
        RunOptions options;
        options.parallel = 4;
        const std::atomic<bool> abort{false};
        const UploadJob job{first.toSend, "cli-test-user", "pw", server.uploadEndpoint()};
        EXPECT_EQ(UploadAllFiles(recordedThenShown, job, abort, options), RunEnd::Completed);
    }
    std::ifstream in(path);
    std::map<std::string, int> accepted;
    for (std::string line; std::getline(in, line);) {
        const auto entry = ParseJournalLine(line);
        ASSERT_TRUE(entry.has_value()) << line;
        EXPECT_EQ(entry->outcome, StoredState::Accepted) << line;
        ++accepted[entry->key.path];
    }
    EXPECT_EQ(accepted.size(), files.size());
    for (const auto& file : files) {
        EXPECT_EQ(accepted[std::filesystem::absolute(file).string()], 1) << file;
        EXPECT_EQ(server.storedCount(file.filename().string()), 1) << file;
    }
    const auto [journal, second] = plan();
    EXPECT_TRUE(second.toSend.empty());
    EXPECT_EQ(second.skipped.size(), files.size());
}

} // namespace
} // namespace trelvo::cli

#pragma once
// trelvo-upload's journal: a line for each finished file, so that a long
// batch cut short can be run again and sends only what is still to send. A
// line is written and flushed to the disk as each file finishes, so a crash
// loses no finished file.

#include "upload/RunObserver.h"
#include "upload/platform/UniqueFd.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace trelvo::cli {

// What makes two uploads the same: the server, the account, the file, and the
// file's state. A file changed since (size or modification time) is new.
struct JournalKey {
    std::string server;
    std::string user;
    std::string path; // absolute, in the bytes the system names it by
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0; // nanoseconds since the epoch

    bool operator==(const JournalKey&) const = default;
    friend bool operator<(const JournalKey& a, const JournalKey& b) {
        return std::tie(a.server, a.user, a.path, a.size, a.mtimeNs) <
               std::tie(b.server, b.user, b.path, b.size, b.mtimeNs);
    }
};

struct JournalEntry {
    std::int64_t time = 0; // when the file finished, seconds since the epoch
    JournalKey key;
    StoredState outcome = StoredState::NotStored; // what this try left
    std::string reason;
};

// A JSON string for any bytes: quotes, backslashes and control characters
// escaped, UTF-8 kept, and each byte that is not part of valid UTF-8 written
// as a lone low surrogate \udcXX, which ParseJsonString turns back into that
// byte (as Python's "surrogateescape" does), so that every path round-trips.
std::string JsonString(std::string_view bytes);
// Reads one JSON string from the front of `text` and moves past it.
std::optional<std::string> ParseJsonString(std::string_view& text);

std::string JournalLine(const JournalEntry& entry); // ends with '\n'
std::optional<JournalEntry> ParseJournalLine(std::string_view line);

// The file as it is now; none when it cannot be looked at.
std::optional<JournalKey> JournalKeyOf(const std::filesystem::path& path, std::string_view server,
                                       std::string_view user);

// A line longer than this is no line of ours, and is not held in memory.
inline constexpr std::size_t LongestJournalLine = std::size_t{64} * 1024;

class Journal {
public:
    // Opens `path` for appending, creating it (readable by its owner only:
    // it names the user's files and account), and reads what it holds. A
    // FIFO or device is refused rather than waited on. Sets `error` and gives
    // nothing when it cannot be opened for writing.
    static std::optional<Journal> Open(const std::filesystem::path& path, std::string& error);

    // The entry that says what the account may hold of `key`: the last one,
    // unless it failed plainly after one that was or may have been stored.
    // None when the journal holds no such file.
    const JournalEntry* latest(const JournalKey& key) const;
    // Lines that could not be read, and were ignored.
    std::size_t brokenLines() const { return m_broken; }
    // Written in one piece and flushed to the disk; false when either failed.
    bool append(const JournalEntry& entry);

private:
    Journal() = default;

    UniqueFd m_fd;
    std::map<JournalKey, JournalEntry> m_latest;
    std::size_t m_broken = 0;
    bool m_needsLineEnd = false; // the last line was cut off: the next starts afresh
};

// What a run with a journal sends, and what it leaves out.
struct JournalPlan {
    std::vector<std::filesystem::path> toSend;
    std::vector<std::optional<JournalKey>> keys; // beside toSend
    std::vector<std::string> skipped;            // "b.jpg: skipped, uploaded 2027-01-03 19:40"
    std::vector<std::string> sentAgain;          // files whose earlier upload is uncertain
};

// A file the journal records as accepted, unchanged since, is skipped. One
// recorded as may have been stored is sent again, and said: the command line
// cannot ask. A path named twice is sent twice: the journal as read before
// the run decides, not the run itself.
JournalPlan PlanFromJournal(const Journal& journal, std::span<const std::filesystem::path> files,
                            std::string_view server, std::string_view user);

// Records each finished file in the journal. It watches beside the view,
// ahead of it (TeeObserver), so that a Ctrl-C Ctrl-C right after a file is
// shown still finds the file recorded.
class JournalRecorder final : public RunObserver {
public:
    JournalRecorder(Journal& journal, std::span<const std::optional<JournalKey>> keys,
                    std::FILE* err);

    void fileFinished(std::size_t index, const TransferOutcome& outcome) override;

private:
    Journal& m_journal;
    std::span<const std::optional<JournalKey>> m_keys;
    std::FILE* m_err;
    bool m_warned = false;
};

} // namespace trelvo::cli

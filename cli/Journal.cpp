/*
 * Turns journal entries into lines of JSON and back, and uses them to decide which files a run
 * sends. Journal::Open reads the lines into m_latest, one entry per key, and keeps the descriptor
 * for appends. PlanFromJournal looks up each file's key there and gives the files to send with
 * their keys beside them. JournalRecorder then appends a line for each finished file that has a
 * key. The order matters: the recorder uses the keys measured for the plan, before anything was
 * sent. A line that cannot be read is counted and does not stop the run.
 */
#include "cli/Journal.h"

#include "cli/Interrupt.h"
#include "cli/WriteAll.h"
#include "common/Text.h"
#include "common/UtcMoment.h"
#include "upload/FileStamp.h"
#include "upload/RunText.h"
#include "upload/UploadRequest.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::cli {
namespace {

constexpr std::string_view HexDigits = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned value) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(HexDigits[(value >> static_cast<unsigned>(shift)) & 0xFU]);
    }
}

// Takes exactly four hex digits off the front. On failure `text` is left as it was; fewer than
// four characters, or a non-hex one among them, gives nullopt.
std::optional<std::uint32_t> Hex4(std::string_view& text) {
    if (text.size() < 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + 4, value, 16);
    if (error != std::errc{} || end != text.data() + 4) {
        return std::nullopt;
    }
    text.remove_prefix(4);
    return value;
}

void SkipSpace(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
}

// Takes only the digits and leaves what follows to the caller: of "1.5" it reads 1, and the ".5"
// then fails ParseJournalLine's check for a comma or brace. A value out of the type's range, or a
// minus sign for an unsigned type, gives nullopt.
template <typename Integer> std::optional<Integer> ParseInteger(std::string_view& text) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// Used both ways, by NameOf to write and by ParseJournalLine to read. These names stand in
// journals on disk: change one, and the lines that hold the old name count as broken.
constexpr std::array<std::pair<StoredState, std::string_view>, 3> OutcomeNames{{
    {StoredState::Accepted, "accepted"},
    {StoredState::MayHaveBeenStored, "may-have-been-stored"},
    {StoredState::NotStored, "not-uploaded"},
}};

std::string_view NameOf(StoredState outcome) {
    for (const auto& [value, name] : OutcomeNames) {
        if (value == outcome) {
            return name;
        }
    }
    return "not-uploaded";
}

// "2027-01-03T19:40:12Z": read by people and by every JSON tool alike.
std::string UtcTime(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = {};
    if (::gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        // Reached when the year does not fit in std::tm. The epoch still has the form ParseUtcTime
        // accepts, so the line stays readable.
        return "1970-01-01T00:00:00Z";
    }
    return text;
}

// Accepts only the exact form UtcTime writes: 20 characters, with the separators at fixed places
// and the digits between them read by position. Fractions of a second or an offset such as +01:00
// are refused.
std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto at =
        UtcMoment(FixedDigits(text, 0, 4), FixedDigits(text, 5, 2), FixedDigits(text, 8, 2),
                  FixedDigits(text, 11, 2), FixedDigits(text, 14, 2), FixedDigits(text, 17, 2));
    if (!at) {
        return std::nullopt;
    }
    return at->time_since_epoch().count();
}

// "2027-01-03 19:40" in the user's own time zone.
std::string LocalMinute(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = {};
    if (::localtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
        return UtcTime(seconds);
    }
    return text;
}

} // namespace

std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    while (!bytes.empty()) {
        const auto c = static_cast<unsigned char>(bytes.front());
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            bytes.remove_prefix(1);
        } else if (c < 0x20U || c == 0x7FU) {
            AppendEscape(out, c);
            bytes.remove_prefix(1);
        } else if (const std::size_t length = Utf8SequenceLength(bytes); length > 0) {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            AppendEscape(out, 0xDC00U + c);
            bytes.remove_prefix(1);
        }
    }
    out.push_back('"');
    return out;
}

// Expects the opening quote at the front and, on success, leaves `text` just past the closing one.
// On failure `text` may be partly consumed, so the caller has to give up the whole line.
std::optional<std::string> ParseJsonString(std::string_view& text) {
    if (text.empty() || text.front() != '"') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    std::string out;
    while (!text.empty()) {
        const char c = text.front();
        text.remove_prefix(1);
        if (c == '"') {
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20U) {
            return std::nullopt;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (text.empty()) {
            return std::nullopt;
        }
        const char escaped = text.front();
        text.remove_prefix(1);
        switch (escaped) {
        case '"':
        case '\\':
        case '/':
            out.push_back(escaped);
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            const auto code = Hex4(text);
            if (!code) {
                return std::nullopt;
            }
            if (*code >= 0xD800U && *code <= 0xDBFFU) {
                // A pair: the character past the Basic Multilingual Plane.
                if (text.size() < 2 || text.substr(0, 2) != "\\u") {
                    return std::nullopt;
                }
                text.remove_prefix(2);
                const auto second = Hex4(text);
                if (!second || *second < 0xDC00U || *second > 0xDFFFU) {
                    return std::nullopt;
                }
                AppendUtf8(out, FromSurrogatePair(*code, *second));
            } else if (*code >= 0xDC80U && *code <= 0xDCFFU) {
                out.push_back(static_cast<char>(*code - 0xDC00U)); // a byte that was not UTF-8
            } else if (*code >= 0xDC00U && *code <= 0xDFFFU) {
                // Other lone low surrogates stand for no byte and have no UTF-8 form.
                return std::nullopt;
            } else {
                AppendUtf8(out, *code);
            }
            break;
        }
        default:
            return std::nullopt;
        }
    }
    // The text ended before a closing quote, as in a line cut short.
    return std::nullopt;
}

// The keys come in a fixed order for readers, though ParseJournalLine takes them in any. The line
// end is part of the result, so one append writes a complete line.
std::string JournalLine(const JournalEntry& entry) {
    std::string line = "{\"time\":" + JsonString(UtcTime(entry.time));
    line.append(",\"server\":").append(JsonString(entry.key.server));
    line.append(",\"user\":").append(JsonString(entry.key.user));
    line.append(",\"path\":").append(JsonString(entry.key.path));
    line.append(",\"size\":").append(std::to_string(entry.key.size));
    line.append(",\"mtime_ns\":").append(std::to_string(entry.key.mtimeNs));
    line.append(",\"outcome\":").append(JsonString(NameOf(entry.outcome)));
    line.append(",\"reason\":").append(JsonString(entry.reason));
    line.append("}\n");
    return line;
}

// Reads one flat object. Unknown keys are passed over if their value is a string or an integer,
// and of a repeated key the last value counts. Each key but "reason" is required. A value of the
// wrong type does not count as present: "size":"12" is passed over as an unknown string, and the
// line then fails for want of a size.
std::optional<JournalEntry> ParseJournalLine(std::string_view line) {
    JournalEntry entry;
    std::optional<std::string> time;
    std::optional<std::string> outcome;
    bool server = false, user = false, path = false, size = false, mtime = false;
    SkipSpace(line);
    if (line.empty() || line.front() != '{') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    SkipSpace(line);
    bool first = true;
    while (true) {
        // Only an empty object may close here. After a comma a key must follow, so a trailing
        // comma as in {"size":1,} is refused.
        if (!line.empty() && line.front() == '}' && first) {
            line.remove_prefix(1);
            break;
        }
        auto key = ParseJsonString(line);
        SkipSpace(line);
        if (!key || line.empty() || line.front() != ':') {
            return std::nullopt;
        }
        line.remove_prefix(1);
        SkipSpace(line);
        if (line.empty()) {
            return std::nullopt;
        }
        if (line.front() == '"') {
            auto value = ParseJsonString(line);
            if (!value) {
                return std::nullopt;
            }
            if (*key == "time") {
                time = std::move(value);
            } else if (*key == "server") {
                entry.key.server = std::move(*value), server = true;
            } else if (*key == "user") {
                entry.key.user = std::move(*value), user = true;
            } else if (*key == "path") {
                entry.key.path = std::move(*value), path = true;
            } else if (*key == "outcome") {
                outcome = std::move(value);
            } else if (*key == "reason") {
                entry.reason = std::move(*value);
            }
        } else if (*key == "size") {
            const auto value = ParseInteger<std::uint64_t>(line);
            if (!value) {
                return std::nullopt;
            }
            entry.key.size = *value, size = true;
        } else if (*key == "mtime_ns") {
            const auto value = ParseInteger<std::int64_t>(line);
            if (!value) {
                return std::nullopt;
            }
            entry.key.mtimeNs = *value, mtime = true;
        } else if (!ParseInteger<std::int64_t>(line)) {
            // Of values, a journal of ours holds only strings and integers.
            return std::nullopt;
        }
        first = false;
        SkipSpace(line);
        if (line.empty()) {
            return std::nullopt;
        }
        const char next = line.front();
        line.remove_prefix(1);
        SkipSpace(line);
        if (next == '}') {
            break;
        }
        if (next != ',') {
            return std::nullopt;
        }
    }
    SkipSpace(line);
    // SkipSpace leaves a carriage return, so one is allowed here for a file saved with CRLF line
    // ends.
    if (!line.empty() && line != "\r") {
        return std::nullopt;
    }
    if (!time || !outcome || !server || !user || !path || !size || !mtime) {
        return std::nullopt;
    }
    const auto seconds = ParseUtcTime(*time);
    if (!seconds) {
        return std::nullopt;
    }
    entry.time = *seconds;
    bool known = false;
    for (const auto& [value, name] : OutcomeNames) {
        if (name == *outcome) {
            entry.outcome = value;
            known = true;
        }
    }
    // An outcome that is not in the table makes the line broken; taking it for any known state
    // could skip a file or send it twice.
    if (!known) {
        return std::nullopt;
    }
    return entry;
}

// The key ties an upload to the server, the user, the path and the file's size and modification
// time, so an edited file gets a new key and is sent again. The path is made absolute and tidied
// by its text alone: from /home/pics, "./a/../b.jpg" becomes /home/pics/b.jpg. Symbolic links are
// not resolved, so two routes to one file give two keys. A file that cannot be measured has no
// key.
std::optional<JournalKey> JournalKeyOf(const std::filesystem::path& path, std::string_view server,
                                       std::string_view user) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    const std::optional<FileStamp> stamp = StampOf(path);
    if (error || !stamp) {
        return std::nullopt;
    }
    JournalKey key;
    key.server = std::string(server);
    key.user = std::string(user);
    key.path = absolute.lexically_normal().string();
    key.size = static_cast<std::uint64_t>(stamp->size);
    key.mtimeNs = ModifiedNanoseconds(*stamp);
    return key;
}

// On failure gives nullopt with `error` worded for the user. Broken lines are no failure; they
// only raise m_broken.
std::optional<Journal> Journal::Open(const std::filesystem::path& path, std::string& error) {
    const std::string name = Printable(path.string());
    // Not blocking: a FIFO in its place would otherwise hold the run until a
    // reader came. What was opened is looked at before it is used.
    UniqueFd fd(::open(path.c_str(),
                       O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) {
        error = "cannot open the journal " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Asks about the open descriptor, not the path, so the file checked is the one read and
    // written later, even if the name is pointed elsewhere meanwhile.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "cannot use the journal " + name + ": it is not a regular file";
        return std::nullopt;
    }
    // Only O_NONBLOCK is cleared; O_APPEND has to stay, as append() relies on it.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = "cannot open the journal " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }

    Journal journal;
    std::string line;
    bool overlong = false;
    const auto take = [&journal](std::string_view text) {
        if (text.find_first_not_of(" \t\r") == std::string_view::npos) {
            return; // an empty line says nothing, and breaks nothing
        }
        if (auto entry = ParseJournalLine(text)) {
            // A plain failure after a try that was or may have been stored
            // changes nothing: the earlier line, and its time, still speak.
            const auto [held, fresh] = journal.m_latest.try_emplace(entry->key, *entry);
            // Without a held entry the new one is already in place. Otherwise it takes over only
            // if StoredAfter settles on its outcome, so a second "accepted" line brings its later
            // time along.
            if (!fresh && StoredAfter(held->second.outcome, entry->outcome) == entry->outcome) {
                held->second = std::move(*entry);
            }
        } else {
            ++journal.m_broken;
        }
    };
    // The file comes in blocks that ignore line ends, so `line` carries an unfinished line into
    // the next block: "ab\nc" then "d" gives "ab", and "cd" once the file ends.
    std::array<char, 65536> buffer{};
    off_t offset = 0;
    // Starts as a line end so that an empty journal needs none before its first entry.
    char last = '\n';
    while (true) {
        const ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "cannot read the journal " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        offset += got;
        std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        last = piece.back();
        while (!piece.empty()) {
            const std::size_t end = piece.find('\n');
            const std::string_view part = piece.substr(0, end);
            if (!overlong) {
                // Caps the memory one line can take. The rest of an overlong line is passed over
                // up to its end, where it counts once as broken.
                if (line.size() + part.size() > LongestJournalLine) {
                    overlong = true;
                    line.clear();
                } else {
                    line.append(part);
                }
            }
            if (end == std::string_view::npos) {
                break;
            }
            if (overlong) {
                ++journal.m_broken;
            } else {
                take(line);
            }
            line.clear();
            overlong = false;
            piece.remove_prefix(end + 1);
        }
    }
    // A last line without its end: cut off by a crash while it was written.
    if (overlong) {
        ++journal.m_broken;
    } else if (!line.empty()) {
        take(line);
    }
    // Set even when the last line parsed well: without a line end, the next entry would run on
    // into it and spoil both.
    journal.m_needsLineEnd = last != '\n';
    journal.m_fd = std::move(fd);
    return journal;
}

// Answers from what Open read; append() does not add to m_latest. The pointer leads into the
// journal's own map, so it must not outlive the journal.
const JournalEntry* Journal::latest(const JournalKey& key) const {
    const auto found = m_latest.find(key);
    return found == m_latest.end() ? nullptr : &found->second;
}

// Returns true only once the line is written and fsync has succeeded, so an entry reported as kept
// should outlast a crash. On false, errno is what JournalRecorder words its warning from.
bool Journal::append(const JournalEntry& entry) {
    // A line cut off by a crash is ended first, so this one stands on its own.
    // Built by appending: an insert at the front makes GCC 12 at -O3 warn
    // (-Wrestrict) of an overlap that cannot happen.
    std::string line(m_needsLineEnd ? "\n" : "");
    line.append(JournalLine(entry));
    // One write: with O_APPEND, a line lands whole even beside another run
    // writing to the same journal.
    if (!WriteAll(m_fd.get(), line) || ::fsync(m_fd.get()) != 0) {
        return false;
    }
    m_needsLineEnd = false;
    return true;
}

// Each file lands in `skipped` or in `toSend`, and `keys` grows in step with `toSend`: with the
// second of three files skipped, keys[1] belongs to the third. A file listed twice is judged twice
// alike, since planning changes nothing in the journal.
JournalPlan PlanFromJournal(const Journal& journal, std::span<const std::filesystem::path> files,
                            std::string_view server, std::string_view user) {
    JournalPlan plan;
    for (const auto& path : files) {
        // Measured now, before anything is sent: a file changed during the
        // run is recorded as it was, and so is pending again next time.
        std::optional<JournalKey> key = JournalKeyOf(path, server, user);
        // A file without a key cannot be looked up. It still goes into the plan, so the run can
        // report what is wrong with it, but its result is not recorded.
        const JournalEntry* earlier = key ? journal.latest(*key) : nullptr;
        const std::string name = ShownFileName(path);
        if (earlier != nullptr && earlier->outcome == StoredState::Accepted) {
            plan.skipped.push_back(name + ": skipped, uploaded " + LocalMinute(earlier->time));
            continue;
        }
        if (earlier != nullptr && earlier->outcome == StoredState::MayHaveBeenStored) {
            plan.sentAgain.push_back(name +
                                     ": sent again: its earlier upload may have been stored");
        }
        plan.toSend.push_back(path);
        plan.keys.push_back(std::move(key));
    }
    return plan;
}

// `keys` has to match the run's list index for index, as the plan's keys match its toSend; with
// the user's full list, results would be recorded under the wrong files.
JournalRecorder::JournalRecorder(Journal& journal, std::span<const std::optional<JournalKey>> keys,
                                 std::FILE* err)
    : m_journal(journal)
    , m_keys(keys)
    , m_err(err) {}

void JournalRecorder::fileFinished(std::size_t index, const TransferOutcome& outcome) {
    if (index >= m_keys.size() || !m_keys[index]) {
        return;
    }
    JournalEntry entry;
    entry.time = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The key from the plan, not a new measurement: were the file edited while it was sent, a new
    // one would mark the edited version as uploaded.
    entry.key = *m_keys[index];
    entry.outcome = StoredBy(outcome);
    entry.reason = to_string(outcome);
    // The append comes first in the condition, so after a failure later files are still tried, and
    // only the warning is held to one per run.
    if (!m_journal.append(entry) && !m_warned) {
        m_warned = true;
        const std::string text = std::string("trelvo-upload: warning: the journal could not "
                                             "be written: ") +
                                 std::strerror(errno) + "\n";
        static_cast<void>(WriteUnlessCancelled(m_err, text));
    }
}

} // namespace trelvo::cli

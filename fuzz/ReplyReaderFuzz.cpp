// The reply reader with arbitrary byte streams cut into arbitrary reads.
// Input: a byte whose low five bits count k piece lengths (1 to 256, used in
// turn) that follow it, then the stream. What the reader says after any
// prefix must not depend on how that prefix was cut. With the byte's high bit
// set, the stream is also read over and over, and the reader's memory must
// stay bounded however long it runs. Once a reply is whole by its framing,
// nothing that follows may change what the reader says of it; before that, a
// reset never leaves an acceptance behind.

#include "fuzz/FuzzTargets.h"
#include "upload/ReplyReader.h"

#include <string>
#include <string_view>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELVO_FUZZ_MEASURES_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TRELVO_FUZZ_MEASURES_HEAP 1
#endif
#ifdef TRELVO_FUZZ_MEASURES_HEAP
// From the address sanitizer's run-time (sanitizer/allocator_interface.h,
// which GCC does not ship).
extern "C" std::size_t
__sanitizer_get_current_allocated_bytes(); // NOLINT(bugprone-reserved-identifier)
#endif

namespace trelvo::fuzz {
namespace {

constexpr std::size_t MaxComparedPrefixes = 64;

void CheckSame(const ReplyReader& a, const ReplyReader& b) {
    TRELVO_FUZZ_CHECK(a.complete() == b.complete());
    TRELVO_FUZZ_CHECK(a.answered() == b.answered());
    TRELVO_FUZZ_CHECK(a.verdict() == b.verdict());
    TRELVO_FUZZ_CHECK(a.verdict(ReplyEnd::Reset) == b.verdict(ReplyEnd::Reset));
    TRELVO_FUZZ_CHECK(a.status() == b.status());
    TRELVO_FUZZ_CHECK(a.bytesSeen() == b.bytesSeen());
}

// Each piece in an allocation of its own size, so a read past it is caught.
void FeedExactly(ReplyReader& reader, std::string_view piece) {
    const std::vector<char> copy(piece.begin(), piece.end());
    reader.feed(std::string_view(copy.data(), copy.size()));
}

#ifdef TRELVO_FUZZ_MEASURES_HEAP
// A long stream made of the input over and over, read as the transfer reads:
// what the reader holds must not grow with it.
void CheckBoundedMemory(std::string_view stream) {
    constexpr std::size_t StreamBytes = 512 * 1024;
    constexpr std::size_t ReadSize = 4096;
    constexpr std::size_t MaxHeld = 192 * 1024;
    // The stream repeated, long enough that any read of it is one slice.
    std::string tape;
    while (tape.size() < ReadSize + stream.size()) {
        tape.append(stream);
    }
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    ReplyReader reader;
    std::size_t at = 0;
    for (std::size_t fed = 0; fed < StreamBytes; fed += ReadSize) {
        reader.feed(std::string_view(tape).substr(at, ReadSize));
        at = (at + ReadSize) % stream.size();
        TRELVO_FUZZ_CHECK(__sanitizer_get_current_allocated_bytes() < before + MaxHeld);
    }
}
#endif

} // namespace

int FuzzReplyReader(Input input) {
    FieldReader fields(input);
    const auto control = fields.integer(1);
    const auto count = static_cast<std::size_t>(control % 32);
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < count; ++i) {
        lengths.push_back(static_cast<std::size_t>(fields.integer(1)) + 1);
    }
    const Input rest = fields.rest();
    const std::string stream(reinterpret_cast<const char*>(rest.data()), rest.size());
    const std::string_view all(stream);

    ReplyReader whole;
    FeedExactly(whole, all);

    ReplyReader cut;
    std::size_t at = 0;
    std::size_t next = 0;
    std::size_t compared = 0;
    bool wasComplete = false;
    ReplyVerdict verdictWhenComplete{};
    int statusWhenComplete = 0;
    std::uint64_t bytesWhenComplete = 0;
    while (at < all.size()) {
        const std::size_t length = lengths.empty() ? all.size() : lengths[next++ % lengths.size()];
        const auto piece = all.substr(at, length);
        FeedExactly(cut, piece);
        at += piece.size();
        // Once whole by its framing, a reply stays whole.
        TRELVO_FUZZ_CHECK(!wasComplete || cut.complete());
        // Only its own framing, or a clean close, makes a reply whole.
        TRELVO_FUZZ_CHECK(cut.complete() || cut.verdict(ReplyEnd::Reset) != ReplyVerdict::Accepted);
        TRELVO_FUZZ_CHECK(!cut.complete() || cut.verdict(ReplyEnd::Reset) == cut.verdict());
        if (wasComplete) {
            TRELVO_FUZZ_CHECK(cut.verdict() == verdictWhenComplete);
            TRELVO_FUZZ_CHECK(cut.status() == statusWhenComplete);
            TRELVO_FUZZ_CHECK(cut.bytesSeen() == bytesWhenComplete);
        } else if (cut.complete()) {
            wasComplete = true;
            verdictWhenComplete = cut.verdict();
            statusWhenComplete = cut.status();
            bytesWhenComplete = cut.bytesSeen();
        }
        if (compared++ < MaxComparedPrefixes) {
            ReplyReader prefix;
            FeedExactly(prefix, all.substr(0, at));
            CheckSame(cut, prefix);
        }
    }
    CheckSame(cut, whole);

#ifdef TRELVO_FUZZ_MEASURES_HEAP
    if ((control & 0x80) != 0 && !all.empty()) {
        CheckBoundedMemory(all);
    }
#endif
    return 0;
}

} // namespace trelvo::fuzz

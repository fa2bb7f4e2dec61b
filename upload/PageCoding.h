#pragma once
// Undoes the codings a server put on its page (gzip, deflate), so that the
// markers are looked for in the words the server wrote, not in the bytes a
// compressor made of them. Only as much is decoded as a marker search needs
// to have seen, and what every coding of a stack makes counts against a
// bound of its own: a small coded page that unpacks to gigabytes, in its
// words or in any layer between, costs neither the memory nor the time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

// No page of this service comes near it; past it the page is judged on what
// was decoded.
inline constexpr std::uint64_t MaxDecodedPageBytes = std::uint64_t{4} << 20;

// What all the codings of one page may make together before it is given up.
// Each layer of a real stack is the coded form of the one inside it, so it
// makes little more than the page: three layers of a page past its bound
// stay well under this. A layer that makes far more while the page's words
// stay unseen is no page a server writes, and none of it is trusted.
inline constexpr std::uint64_t MaxDecodingBytes = 4 * MaxDecodedPageBytes;

// The codings of a head's Transfer-Encoding or Content-Encoding, in the order
// the server applied them, spelt as the server spelt them: parameters dropped,
// "identity" left out.
std::vector<std::string> CodingsOf(std::string_view headerValue);

// The first of `codings` this program cannot undo, as the server named it;
// none when it can undo them all. Names are told apart without regard to case.
std::optional<std::string> UnreadableCoding(std::span<const std::string> codings);

class PageDecoder {
public:
    // `codings` in the order they were applied; each must be readable.
    explicit PageDecoder(std::span<const std::string> codings);
    PageDecoder(PageDecoder&&) noexcept;
    PageDecoder& operator=(PageDecoder&&) noexcept;
    PageDecoder(const PageDecoder&) = delete;
    PageDecoder& operator=(const PageDecoder&) = delete;
    ~PageDecoder();

    using Sink = std::function<void(std::string_view)>;
    // The next coded bytes; what they decode to goes to `decoded`, piece by piece.
    void decode(std::string_view coded, const Sink& decoded);

    // The coded bytes are not what their coding makes, or make more than
    // MaxDecodingBytes before the page's bound: no words of its can be trusted.
    bool broken() const { return m_broken; }
    // Every coding that began came to its end, or the page reached its bound.
    bool whole() const;

private:
    struct Stage;
    void feed(std::size_t stage, std::string_view coded, const Sink& decoded);
    bool nextMember(Stage& stage);

    std::vector<std::unique_ptr<Stage>> m_stages; // the last coding applied first
    std::uint64_t m_decoded = 0;
    std::uint64_t m_produced = 0; // by every coding, against MaxDecodingBytes
    bool m_broken = false;
    bool m_bounded = false;
};

} // namespace trelvo

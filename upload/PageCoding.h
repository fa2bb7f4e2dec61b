#pragma once
// Undoes the codings a server put on its page (gzip, deflate), so that the
// markers are looked for in the words the server wrote, not in the bytes a
// compressor made of them. Only as much is decoded as a marker search needs
// to have seen: a small coded page that unpacks to gigabytes costs neither
// the memory nor the time.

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

// The codings of a head's Transfer-Encoding or Content-Encoding, in the order
// the server applied them: lower case, parameters dropped, "identity" left out.
std::vector<std::string> CodingsOf(std::string_view headerValue);

// The first of `codings` this program cannot undo, as the server named it;
// none when it can undo them all.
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

    // The coded bytes are not what their coding makes.
    bool broken() const { return m_broken; }
    // Every coding that began came to its end, or the page reached its bound.
    bool whole() const;

private:
    struct Stage;
    void feed(std::size_t stage, std::string_view coded, const Sink& decoded);

    std::vector<std::unique_ptr<Stage>> m_stages; // the last coding applied first
    std::uint64_t m_decoded = 0;
    bool m_broken = false;
    bool m_bounded = false;
};

} // namespace trelvo

#include "upload/PageCoding.h"

#include "common/Text.h"

#include <algorithm>
#include <array>
#include <zlib.h>

namespace trelvo {
namespace {

// More codings on one page than any server stacks: each holds a window of
// its own, so a head that names a hundred must not cost a hundred.
constexpr std::size_t MaxCodings = 3;

constexpr std::string_view Readable[] = {"gzip", "x-gzip", "deflate"};

// zlib's window, whether the stream is wrapped in gzip's frame, zlib's, or none.
constexpr int WindowBits = 15;
constexpr int GzipFrame = 16;

constexpr std::size_t DecodedPieceBytes = std::size_t{16} * 1024;

// "deflate" is zlib's frame by the letter, and a bare deflate stream for many
// servers: a zlib frame's first two bytes say so, and a bare stream's say
// so only by chance once in thousands of pages.
bool StartsZlibFrame(unsigned char first, unsigned char second) {
    constexpr unsigned DeflateMethod = 8;
    constexpr unsigned LargestWindow = 7;
    constexpr unsigned HeaderCheck = 31;
    return (first & 0x0FU) == DeflateMethod && (first >> 4U) <= LargestWindow &&
           ((first * 256U) + second) % HeaderCheck == 0;
}

} // namespace

std::vector<std::string> CodingsOf(std::string_view headerValue) {
    std::vector<std::string> codings;
    while (!headerValue.empty()) {
        const std::size_t comma = headerValue.find(',');
        std::string_view item = headerValue.substr(0, comma);
        headerValue =
            comma == std::string_view::npos ? std::string_view{} : headerValue.substr(comma + 1);
        item = Trim(item.substr(0, item.find(';')));
        if (item.empty() || EqualsNoCase(item, "identity")) {
            continue;
        }
        codings.emplace_back(item);
    }
    return codings;
}

std::optional<std::string> UnreadableCoding(std::span<const std::string> codings) {
    for (std::size_t i = 0; i < codings.size(); ++i) {
        const auto readable = [&](std::string_view name) { return EqualsNoCase(name, codings[i]); };
        if (i == MaxCodings || std::ranges::none_of(Readable, readable)) {
            return codings[i];
        }
    }
    return std::nullopt;
}

// zlib's stream points back at itself: it stays where it was made.
struct PageDecoder::Stage {
    Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() {
        if (open) {
            inflateEnd(&stream);
        }
    }

    bool gzip = false; // or "deflate", in zlib's frame or bare
    std::string start; // deflate's first bytes, until there are two to tell the frame by
    z_stream stream{};
    bool open = false;
    bool ended = false;
};

PageDecoder::PageDecoder(std::span<const std::string> codings) {
    // The last coding applied is the first undone.
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
        auto stage = std::make_unique<Stage>();
        stage->gzip = !EqualsNoCase(*coding, "deflate");
        m_stages.push_back(std::move(stage));
    }
}

PageDecoder::PageDecoder(PageDecoder&&) noexcept = default;
PageDecoder& PageDecoder::operator=(PageDecoder&&) noexcept = default;
PageDecoder::~PageDecoder() = default;

void PageDecoder::decode(std::string_view coded, const Sink& decoded) {
    feed(0, coded, decoded);
}

bool PageDecoder::whole() const {
    return m_bounded || std::ranges::all_of(m_stages, [](const auto& stage) {
               return stage->ended || (!stage->open && stage->start.empty());
           });
}

// Bytes after a coded stream's end: a gzip page may hold several members,
// which make one text (as gzip itself reads them), so they must begin the
// next one; after a deflate stream, which has no members, they are no part
// of any page. Either way bytes that do not decode, zeros too, break it.
bool PageDecoder::nextMember(Stage& stage) {
    if (!stage.gzip || inflateReset(&stage.stream) != Z_OK) {
        m_broken = true;
        return false;
    }
    stage.ended = false;
    return true;
}

void PageDecoder::feed(std::size_t index, std::string_view coded, const Sink& decoded) {
    if (m_broken || m_bounded || coded.empty()) {
        return;
    }
    if (index == m_stages.size()) {
        const auto room = static_cast<std::size_t>(MaxDecodedPageBytes - m_decoded);
        const std::string_view page = coded.substr(0, std::min(room, coded.size()));
        m_decoded += page.size();
        m_bounded = m_decoded >= MaxDecodedPageBytes;
        decoded(page);
        return;
    }
    Stage& stage = *m_stages[index];
    if (stage.ended && !nextMember(stage)) {
        return;
    }
    std::string joined;
    if (!stage.open) {
        int bits = GzipFrame + WindowBits;
        if (!stage.gzip) {
            if (stage.start.size() + coded.size() < 2) {
                stage.start.append(coded);
                return;
            }
            joined = stage.start;
            joined.append(coded);
            coded = joined;
            stage.start.clear();
            const bool framed = StartsZlibFrame(static_cast<unsigned char>(coded[0]),
                                                static_cast<unsigned char>(coded[1]));
            bits = framed ? WindowBits : -WindowBits;
        }
        stage.open = inflateInit2(&stage.stream, bits) == Z_OK;
        if (!stage.open) {
            m_broken = true;
            return;
        }
    }
    z_stream& stream = stage.stream;
    // zlib takes its input through a pointer it promises not to write through.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    stream.avail_in = static_cast<uInt>(coded.size());
    std::array<char, DecodedPieceBytes> piece{};
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = static_cast<uInt>(piece.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t made = piece.size() - stream.avail_out;
        m_produced += made;
        if (m_produced > MaxDecodingBytes) {
            m_broken = true;
            return;
        }
        feed(index + 1, std::string_view(piece.data(), made), decoded);
        if (result == Z_STREAM_END) {
            stage.ended = true;
            if (m_broken || m_bounded || stream.avail_in == 0 || !nextMember(stage)) {
                return;
            }
            continue;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            m_broken = true;
            return;
        }
        if (m_broken || m_bounded || (stream.avail_in == 0 && stream.avail_out > 0)) {
            return;
        }
        if (result == Z_BUF_ERROR && made == 0) {
            return; // it needs bytes that have not come yet
        }
    }
}

} // namespace trelvo

#include "upload/ReplyReader.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <zlib.h>

namespace trelvo {
namespace {

struct ReplyCase {
    std::string name;
    std::string reply;
    ReplyVerdict verdict; // once the server has closed after these bytes
    bool complete;        // by its own framing, before the server closes
    int status;
    ReplyEnd end = ReplyEnd::Closed; // how the server let the connection go
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyReaderTest : public testing::TestWithParam<ReplyCase> {};

// Every case is fed whole, and cut at every point into two reads, and byte by
// byte: the verdict and the framing must not depend on how the reply arrives.
TEST_P(ReplyReaderTest, VerdictAndFramingDoNotDependOnHowTheReplyIsCut) {
    const auto& c = GetParam();
    auto check = [&](const std::vector<std::size_t>& cuts) {
        ReplyReader reader;
        std::size_t at = 0;
        for (const auto cut : cuts) {
            reader.feed(std::string_view(c.reply).substr(at, cut - at));
            at = cut;
        }
        reader.feed(std::string_view(c.reply).substr(at));
        EXPECT_EQ(reader.verdict(c.end), c.verdict);
        EXPECT_EQ(reader.complete(), c.complete);
        EXPECT_EQ(reader.status(), c.status);
    };
    check({});
    for (std::size_t cut = 0; cut <= c.reply.size(); ++cut) {
        check({cut});
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.reply.size(); ++cut) {
        everyByte.push_back(cut);
    }
    check(everyByte);
}

const std::string H = "HTTP/1.1 200 OK\r\n";
using V = ReplyVerdict;

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyReaderTest,
    testing::Values(
        ReplyCase{"accepted", H + "Content-Length: 2\r\n\r\nOK", V::Accepted, true, 200},
        ReplyCase{"login", H + "Content-Length: 7\r\n\r\nTGERROR", V::LoginRejected, true, 200},
        ReplyCase{"process_after", H + "Content-Length: 15\r\n\r\nTGERROR PROCESS",
                  V::ProcessingError, true, 200},
        ReplyCase{"process_before", H + "Content-Length: 15\r\n\r\nPROCESS TGERROR",
                  V::ProcessingError, true, 200},
        ReplyCase{"process_alone", H + "Content-Length: 7\r\n\r\nPROCESS", V::Accepted, true, 200},
        ReplyCase{"lower_case", H + "Content-Length: 7\r\n\r\ntgerror", V::Accepted, true, 200},
        ReplyCase{"marker_in_the_head", H + "X-Note: TGERROR\r\nContent-Length: 0\r\n\r\n",
                  V::LoginRejected, true, 200},
        // Whatever follows the reply's end, in the same read or a later one,
        // is not part of the answer.
        ReplyCase{"marker_after_the_reply", H + "Content-Length: 2\r\n\r\nOKTGERROR", V::Accepted,
                  true, 200},
        ReplyCase{"marker_after_chunks",
                  H + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\nTGERROR PROCESS",
                  V::Accepted, true, 200},
        ReplyCase{"no_http", "TGERROR", V::LoginRejected, false, 0},
        ReplyCase{"no_http_process", "TGERROR PROCESS", V::ProcessingError, false, 0},
        ReplyCase{"html_with_marker", "<html>TGERROR</html>", V::LoginRejected, false, 0},
        ReplyCase{"no_status_line", "<html>stored</html>\r\n", V::Malformed, false, 0},
        ReplyCase{"empty", "", V::CutShort, false, 0},
        ReplyCase{"server_error", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nOops",
                  V::HttpError, true, 500},
        ReplyCase{"error_with_marker", "HTTP/1.1 500 Oops\r\nContent-Length: 7\r\n\r\nTGERROR",
                  V::LoginRejected, true, 500},
        ReplyCase{"forbidden_unframed", "HTTP/1.0 403 Forbidden\r\n\r\nGo away", V::HttpError,
                  false, 403},
        ReplyCase{"redirect",
                  "HTTP/1.1 302 Found\r\nLocation: https://portal.example/\r\nContent-Length: "
                  "0\r\n\r\n",
                  V::Redirect, true, 302},
        ReplyCase{"redirect_unframed", "HTTP/1.1 307 Temporary Redirect\r\n\r\n<a>login</a>",
                  V::Redirect, false, 307},
        ReplyCase{"not_modified", "HTTP/1.1 304 Not Modified\r\n\r\n", V::Redirect, true, 304},
        ReplyCase{"redirect_with_marker",
                  "HTTP/1.1 301 Moved\r\nContent-Length: 15\r\n\r\nTGERROR PROCESS",
                  V::ProcessingError, true, 301},
        ReplyCase{"switching_protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nzz",
                  V::Redirect, true, 101},
        ReplyCase{"chunked",
                  H + "Transfer-Encoding: chunked\r\n\r\n7;x=y\r\nTGERROR\r\n3\r\nabc\r\n0\r\nX-T: "
                      "1\r\n\r\n",
                  V::LoginRejected, true, 200},
        // The page is searched as decoded: the framing can neither split a
        // marker nor make one.
        ReplyCase{"marker_split_across_chunks",
                  H + "Transfer-Encoding: chunked\r\n\r\n3\r\nTGE\r\n4\r\nRROR\r\n0\r\n\r\n",
                  V::LoginRejected, true, 200},
        ReplyCase{
            "process_split_across_chunks",
            H + "Transfer-Encoding: chunked\r\n\r\nb\r\nTGERROR PRO\r\n4\r\nCESS\r\n0\r\n\r\n",
            V::ProcessingError, true, 200},
        ReplyCase{"marker_in_one_byte_chunks",
                  H + "Transfer-Encoding: chunked\r\n\r\n1\r\nT\r\n1\r\nG\r\n1\r\nE\r\n1\r\nR\r\n"
                      "1\r\nR\r\n1\r\nO\r\n1\r\nR\r\n0\r\n\r\n",
                  V::LoginRejected, true, 200},
        ReplyCase{"marker_only_in_a_chunk_extension",
                  H + "Transfer-Encoding: chunked\r\n\r\n2;TGERROR\r\nOK\r\n0\r\n\r\n", V::Accepted,
                  true, 200},
        ReplyCase{"marker_interrupted_by_chunk_framing",
                  H + "Transfer-Encoding: chunked\r\n\r\n3\r\nTGE\r\n0\r\n\r\n", V::Accepted, true,
                  200},
        // Bad chunk sizes: not hex, over 64 bits, negative.
        ReplyCase{"chunk_size_not_hex",
                  H + "Transfer-Encoding: chunked\r\n\r\nzz\r\nOK\r\n0\r\n\r\n", V::Malformed,
                  false, 200},
        ReplyCase{"chunk_size_overflows",
                  H + "Transfer-Encoding: chunked\r\n\r\n10000000000000002\r\nOK\r\n0\r\n\r\n",
                  V::Malformed, false, 200},
        ReplyCase{"chunk_size_negative",
                  H + "Transfer-Encoding: chunked\r\n\r\n-2\r\nOK\r\n0\r\n\r\n", V::Malformed,
                  false, 200},
        ReplyCase{"bad_chunk_size_after_a_marker",
                  H + "Transfer-Encoding: chunked\r\n\r\n7\r\nTGERROR\r\nzz\r\n", V::LoginRejected,
                  false, 200},
        ReplyCase{"conflicting_lengths", H + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nOK!",
                  V::Malformed, false, 200},
        ReplyCase{"bad_length", H + "Content-Length: x\r\n\r\nOK", V::Malformed, false, 200},
        ReplyCase{"error_with_bad_framing",
                  "HTTP/1.1 413 Too Large\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                  V::HttpError, false, 413},
        ReplyCase{"interim", "HTTP/1.1 100 Continue\r\n\r\n" + H + "Content-Length: 2\r\n\r\nOK",
                  V::Accepted, true, 200},
        ReplyCase{"interims_then_login",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + H +
                      "Content-Length: 7\r\n\r\nTGERROR",
                  V::LoginRejected, true, 200},
        ReplyCase{
            "interim_then_too_large",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n",
            V::HttpError, true, 413},
        ReplyCase{"interim_only", "HTTP/1.1 100 Continue\r\n\r\n", V::CutShort, false, 100},
        ReplyCase{"no_length", H + "Connection: close\r\n\r\nwhatever", V::Accepted, false, 200},
        // A reset may have thrown the page's end away: without a length of its
        // own, only a clean close makes it whole.
        ReplyCase{"no_length_then_reset", H + "Connection: close\r\n\r\nwhatever", V::CutShort,
                  false, 200, ReplyEnd::Reset},
        ReplyCase{"no_length_marker_then_reset", H + "\r\nTGERROR", V::LoginRejected, false, 200,
                  ReplyEnd::Reset},
        ReplyCase{"framed_then_reset", H + "Content-Length: 2\r\n\r\nOK", V::Accepted, true, 200,
                  ReplyEnd::Reset},
        ReplyCase{"nothing_then_reset", "", V::CutShort, false, 0, ReplyEnd::Reset},
        ReplyCase{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", V::Accepted, true, 204},
        // Header lines bare of CR: not HTTP to llhttp, yet a marker in them still speaks.
        ReplyCase{"bare_lf_success", "HTTP/1.1 200 OK\nContent-Length: 2\n\nOK", V::Malformed,
                  false, 200},
        ReplyCase{"bare_lf_login", "HTTP/1.1 200 OK\nContent-Length: 7\n\nTGERROR",
                  V::LoginRejected, false, 200},
        ReplyCase{"bare_lf_process", "HTTP/1.1 200 OK\nContent-Length: 15\n\nTGERROR PROCESS",
                  V::ProcessingError, false, 200},
        ReplyCase{"bad_status_code", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", V::Malformed,
                  false, 0},
        // Markers count in the head's own text, each line and each name and
        // value on its own, trailers too; never across two of them.
        ReplyCase{"marker_in_the_reason", "HTTP/1.1 403 TGERROR\r\nContent-Length: 0\r\n\r\n",
                  V::LoginRejected, true, 403},
        ReplyCase{"marker_in_a_trailer",
                  H + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\nX-Why: TGERROR\r\n\r\n",
                  V::LoginRejected, true, 200},
        ReplyCase{"marker_across_two_header_lines",
                  H + "X-A: TGE\r\nRROR: 1\r\nContent-Length: 0\r\n\r\n", V::Accepted, true, 200},
        ReplyCase{"marker_across_name_and_value", H + "TGE: RROR\r\nContent-Length: 0\r\n\r\n",
                  V::Accepted, true, 200},
        ReplyCase{"marker_across_head_and_page", H + "X-A: TGE\r\nContent-Length: 4\r\n\r\nRROR",
                  V::Accepted, true, 200},
        ReplyCase{"marker_across_page_and_trailer",
                  H + "Transfer-Encoding: chunked\r\n\r\n3\r\nTGE\r\n0\r\nRROR: 1\r\n\r\n",
                  V::Accepted, true, 200},
        // Broken off before its framing's end: the missing part may have held a marker.
        ReplyCase{"body_cut_short", H + "Content-Length: 10\r\n\r\nOK", V::CutShort, false, 200},
        ReplyCase{"chunks_cut_short", H + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n",
                  V::CutShort, false, 200},
        ReplyCase{"head_cut_short", "HTTP/1.1 200 OK\r\nContent-Le", V::CutShort, false, 200},
        ReplyCase{"status_cut_short", "HTTP/1.1 200 O", V::CutShort, false, 0}),
    [](const testing::TestParamInfo<ReplyCase>& param) { return std::string(param.param.name); });

TEST(ReplyReader, BytesAfterTheReplyAreNotPartOfIt) {
    ReplyReader reader;
    reader.feed(H + "Content-Length: 2\r\n\r\nOK");
    ASSERT_TRUE(reader.complete());
    const auto seen = reader.bytesSeen();
    reader.feed(std::string_view("TGERROR"));
    EXPECT_EQ(reader.verdict(), ReplyVerdict::Accepted);
    EXPECT_EQ(reader.bytesSeen(), seen);
}

// An error whose head is larger than the reader keeps: the status decides as
// soon as its line is whole, however long the head and wherever the reads end.
TEST(ReplyReader, TheStatusDecidesWhateverTheSizeOfTheHead) {
    const auto bound = static_cast<std::size_t>(MaxReplyHeadBytes) + 4;
    for (const int status : {403, 500, 302}) {
        const std::string start =
            "HTTP/1.1 " + std::to_string(status) + " No\r\nContent-Length: 0\r\nX-Pad: ";
        for (const std::size_t size : {bound - 1, bound, bound + 1, bound + 6000}) {
            const std::string reply =
                start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
            for (std::size_t cut : {std::size_t{5}, start.size(), bound - 4, bound - 1, bound,
                                    reply.size() - 2, reply.size()}) {
                cut = std::min(cut, reply.size());
                ReplyReader reader;
                reader.feed(std::string_view(reply).substr(0, cut));
                reader.feed(std::string_view(reply).substr(cut));
                EXPECT_EQ(reader.status(), status) << size << " cut at " << cut;
                EXPECT_EQ(reader.verdict(),
                          status == 302 ? ReplyVerdict::Redirect : ReplyVerdict::HttpError)
                    << size << " cut at " << cut;
            }
        }
    }
}

TEST(ReplyReader, AnEndlessHeadGivesUpFramingWithoutUnboundedMemory) {
    ReplyReader reader;
    const std::string junk(1 << 20, 'a');
    reader.feed(H);
    for (int i = 0; i < 8; ++i) {
        reader.feed(junk);
    }
    EXPECT_FALSE(reader.complete());
    // A success whose head never ended is no acceptance, and is named for its size.
    EXPECT_TRUE(reader.broken());
    EXPECT_EQ(reader.verdict(), ReplyVerdict::HeadTooLong);
}

} // namespace
} // namespace trelvo

namespace trelvo {
namespace {

using V = ReplyVerdict;
const std::string Ok200 = "HTTP/1.1 200 OK\r\n";

// A reply in every way a final reply ends, for what comes after an interim one.
struct Final {
    std::string name;
    std::string reply;
    ReplyVerdict verdict;
    bool complete;
    int status;
};

const std::vector<Final>& Finals() {
    static const std::vector<Final> finals{
        {"accepted", Ok200 + "Content-Length: 2\r\n\r\nOK", V::Accepted, true, 200},
        {"login", Ok200 + "Content-Length: 7\r\n\r\nTGERROR", V::LoginRejected, true, 200},
        {"process", Ok200 + "Transfer-Encoding: chunked\r\n\r\nF\r\nTGERROR PROCESS\r\n0\r\n\r\n",
         V::ProcessingError, true, 200},
        {"error", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nOops", V::HttpError, true, 500},
        {"redirect", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", V::Redirect, true, 302},
        {"unframed", Ok200 + "\r\nstored", V::Accepted, false, 200},
    };
    return finals;
}

// An interim reply has no page whatever its head says: a length, a chunked
// coding, or both, and the final reply follows at once.
std::vector<ReplyCase> InterimCases() {
    const std::pair<std::string, std::string> interims[] = {
        {"continue", "HTTP/1.1 100 Continue\r\n"},
        {"early_hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n"},
    };
    const std::pair<std::string, std::string> heads[] = {
        {"length", "Content-Length: 5\r\n"},
        {"chunked", "Transfer-Encoding: chunked\r\n"},
        {"length_and_chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
    };
    std::vector<ReplyCase> cases;
    for (const auto& [interim, start] : interims) {
        for (const auto& [head, lines] : heads) {
            for (const Final& final : Finals()) {
                std::string name = interim;
                name.append("_with_").append(head).append("_then_").append(final.name);
                std::string reply = start;
                reply.append(lines).append("\r\n").append(final.reply);
                cases.push_back({name, reply, final.verdict, final.complete, final.status});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Interims, ReplyReaderTest, testing::ValuesIn(InterimCases()),
                         [](const testing::TestParamInfo<ReplyCase>& param) {
                             return param.param.name;
                         });

// A page as a server's compressor makes it: in gzip's frame, zlib's, or bare.
enum class Frame { Gzip, Zlib, Bare };

std::string Compressed(std::string_view page, Frame frame) {
    constexpr int Window = 15;
    const int bits = frame == Frame::Gzip ? 16 + Window : frame == Frame::Zlib ? Window : -Window;
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string coded(deflateBound(&stream, static_cast<uLong>(page.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(page.data()));
    stream.avail_in = static_cast<uInt>(page.size());
    stream.next_out = reinterpret_cast<Bytef*>(coded.data());
    stream.avail_out = static_cast<uInt>(coded.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    coded.resize(stream.total_out);
    deflateEnd(&stream);
    return coded;
}

// A page of `head`, then `unit` over and over until `bytes` are there, then
// `tail`: what a page of hundreds of megabytes is made of, without ever
// having it in memory (a 32-bit test has little room).
struct Repeated {
    std::string head;
    std::string unit;
    std::size_t bytes = 0;
    std::string tail;
};

// That page in gzip's frame, compressed piece by piece.
std::string GzipOf(const Repeated& page) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string coded;
    std::array<char, 65536> out{};
    const auto put = [&](std::string_view piece, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            coded.append(out.data(), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    put(page.head, Z_NO_FLUSH);
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) {
        block += page.unit;
    }
    for (std::size_t made = page.head.size(); made < page.bytes; made += block.size()) {
        put(block, Z_NO_FLUSH);
    }
    put(page.tail, Z_FINISH);
    deflateEnd(&stream);
    return coded;
}

std::string Hex(std::size_t value) {
    constexpr std::string_view Digits = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), Digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return text;
}

// In two chunks, so that the coded bytes are cut by the framing too.
std::string Chunked(std::string_view page) {
    const std::size_t half = page.size() / 2;
    std::string framed;
    for (const auto part : {page.substr(0, half), page.substr(half)}) {
        if (!part.empty()) {
            framed += Hex(part.size()) + "\r\n" + std::string(part) + "\r\n";
        }
    }
    return framed + "0\r\n\r\n";
}

// How a coded page is carried: named in Content-Encoding with a length, or in
// Transfer-Encoding before chunked, or in Transfer-Encoding alone, which the
// close ends.
enum class Carrier { Content, TransferChunked, TransferAlone };

ReplyCase CodedReply(const std::string& name, Carrier carrier, const std::string& coding,
                     const std::string& coded, ReplyVerdict verdict,
                     const std::string& extraHead = {}) {
    switch (carrier) {
    case Carrier::Content:
        return {name + "_content",
                Ok200 + extraHead + "Content-Encoding: " + coding +
                    "\r\nContent-Length: " + std::to_string(coded.size()) + "\r\n\r\n" + coded,
                verdict, true, 200};
    case Carrier::TransferChunked:
        return {name + "_transfer_chunked",
                Ok200 + extraHead + "Transfer-Encoding: " + coding + ", chunked\r\n\r\n" +
                    Chunked(coded),
                verdict, true, 200};
    case Carrier::TransferAlone:
        return {name + "_transfer_alone",
                Ok200 + extraHead + "Transfer-Encoding: " + coding + "\r\n\r\n" + coded, verdict,
                false, 200};
    }
    return {};
}

// Every coding, in every place a head names one: the markers are searched in
// the page as decoded, and a page in a coding that cannot be undone is never
// read as if it were plain, nor taken for an acceptance.
std::vector<ReplyCase> CodingCases() {
    const std::pair<std::string, std::string> pages[] = {
        {"ok", "OK, stored"},
        {"login", "Invalid username or password TGERROR"},
        {"process", "TGERROR: There was an error processing your request PROCESS"},
    };
    const ReplyVerdict verdicts[] = {V::Accepted, V::LoginRejected, V::ProcessingError};
    struct Codec {
        std::string name;
        std::string coding;
        Frame frame;
    };
    const Codec codecs[] = {
        {"gzip", "gzip", Frame::Gzip},
        {"x_gzip", "x-gzip", Frame::Gzip},
        {"deflate_zlib", "deflate", Frame::Zlib},
        {"deflate_bare", "deflate", Frame::Bare},
    };
    const Carrier carriers[] = {Carrier::Content, Carrier::TransferChunked, Carrier::TransferAlone};
    std::vector<ReplyCase> cases;
    for (const Carrier carrier : carriers) {
        for (const Codec& codec : codecs) {
            for (std::size_t i = 0; i < std::size(pages); ++i) {
                cases.push_back(CodedReply(codec.name + "_" + pages[i].first, carrier, codec.coding,
                                           Compressed(pages[i].second, codec.frame), verdicts[i]));
            }
        }
        for (const std::string coding : {"br", "compress", "x-compress", "zstd"}) {
            std::string name = coding == "x-compress" ? "x_compress" : coding;
            // Plain bytes under a coding's name: a page no one can read.
            cases.push_back(CodedReply(name + "_plain_marker", carrier, coding, "TGERROR",
                                       V::UnreadableCoding));
            cases.push_back(
                CodedReply(name + "_plain_ok", carrier, coding, "OK", V::UnreadableCoding));
            // A marker outside the coded page speaks as ever.
            cases.push_back(CodedReply(name + "_marker_in_the_head", carrier, coding, "OK",
                                       V::LoginRejected, "X-Why: TGERROR\r\n"));
        }
        cases.push_back(CodedReply("gzip_marker_in_the_head", carrier, "gzip",
                                   Compressed("OK", Frame::Gzip), V::LoginRejected,
                                   "X-Why: TGERROR\r\n"));
        // Not what its coding makes, or its stream cut before its end: the
        // page is not what the server meant, whatever its framing says.
        cases.push_back(
            CodedReply("gzip_not_gzip", carrier, "gzip", "stored, plainly", V::Malformed));
        const std::string whole = Compressed("OK, stored", Frame::Gzip);
        cases.push_back(CodedReply("gzip_stream_cut", carrier, "gzip",
                                   whole.substr(0, whole.size() - 6), V::Malformed));
        // The codings stack, the last applied undone first.
        cases.push_back(CodedReply("gzip_under_deflate", carrier, "gzip, deflate",
                                   Compressed(Compressed("TGERROR", Frame::Gzip), Frame::Zlib),
                                   V::LoginRejected));
    }
    // Bytes after a stream's end: gzip's further members are more of the one
    // page; anything else there, zeros too, is not what the coding makes.
    for (const Carrier carrier : carriers) {
        const auto gz = [](std::string_view page) { return Compressed(page, Frame::Gzip); };
        const std::pair<std::string, ReplyVerdict> tails[] = {
            {gz("fine ") + gz("TGERROR"), V::LoginRejected},
            {gz("TGE") + gz("RROR"), V::LoginRejected},
            {gz("TGERROR ") + gz("PROCESS"), V::ProcessingError},
            {gz("fine, ") + gz("stored"), V::Accepted},
            {gz("fine, ") + gz("") + gz("stored"), V::Accepted},
            {gz("OK") + "junk", V::Malformed},
            {gz("OK") + std::string(4, '\0'), V::Malformed},
            {gz("OK") + gz("stored").substr(0, 12), V::Malformed},
        };
        const char* tailNames[] = {"login",         "marker_split", "process", "ok",
                                   "empty_between", "junk",         "zeros",   "cut"};
        for (std::size_t i = 0; i < std::size(tails); ++i) {
            cases.push_back(CodedReply(std::string("gzip_members_") + tailNames[i], carrier, "gzip",
                                       tails[i].first, tails[i].second));
        }
        cases.push_back(CodedReply("gzip_members_under_deflate", carrier, "gzip, deflate",
                                   Compressed(gz("fine ") + gz("TGERROR"), Frame::Zlib),
                                   V::LoginRejected));
        cases.push_back(CodedReply("deflate_zlib_junk", carrier, "deflate",
                                   Compressed("OK", Frame::Zlib) + "junk", V::Malformed));
        cases.push_back(CodedReply("deflate_bare_junk", carrier, "deflate",
                                   Compressed("OK", Frame::Bare) + "junk", V::Malformed));
        cases.push_back(CodedReply("deflate_zlib_again", carrier, "deflate",
                                   Compressed("OK", Frame::Zlib) + Compressed("OK", Frame::Zlib),
                                   V::Malformed));
    }
    // A coding's name is the same in any case.
    cases.push_back(CodedReply("gzip_in_capitals", Carrier::Content, "X-GZIP",
                               Compressed("TGERROR", Frame::Gzip), V::LoginRejected));
    cases.push_back(CodedReply("deflate_in_capitals", Carrier::Content, "Deflate",
                               Compressed("TGERROR", Frame::Zlib), V::LoginRejected));
    cases.push_back({"chunked_in_capitals",
                     Ok200 + "Transfer-Encoding: gzip, CHUNKED\r\n\r\n" +
                         Chunked(Compressed("TGERROR", Frame::Gzip)),
                     V::LoginRejected, true, 200});
    // Identity is no coding: the page is plain.
    cases.push_back(
        CodedReply("identity", Carrier::Content, "identity", "TGERROR", V::LoginRejected));
    // An empty page hides nothing, whatever its coding.
    cases.push_back({"br_empty_page", Ok200 + "Content-Encoding: br\r\nContent-Length: 0\r\n\r\n",
                     V::Accepted, true, 200});
    cases.push_back(
        {"content_and_transfer_codings",
         Ok200 + "Content-Encoding: gzip\r\nTransfer-Encoding: deflate, chunked\r\n\r\n" +
             Chunked(Compressed(Compressed("PROCESS TGERROR", Frame::Gzip), Frame::Bare)),
         V::ProcessingError, true, 200});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codings, ReplyReaderTest, testing::ValuesIn(CodingCases()),
                         [](const testing::TestParamInfo<ReplyCase>& param) {
                             return param.param.name;
                         });

// A page that cannot be read hides no acceptance, but it hides no error
// either: a status that is none is told as it is, for every way a page can
// be unreadable, and a marker still speaks over it.
std::vector<ReplyCase> UnreadableErrorCases() {
    const struct {
        std::string name;
        std::string statusLine;
        ReplyVerdict verdict;
        int status;
    } statuses[] = {
        {"unavailable", "HTTP/1.1 503 Busy\r\nRetry-After: 5\r\n", V::HttpError, 503},
        {"too_many", "HTTP/1.1 429 Slow down\r\nRetry-After: 40\r\n", V::HttpError, 429},
        {"too_large", "HTTP/1.1 413 Too Large\r\n", V::HttpError, 413},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: /login\r\n", V::Redirect, 302},
    };
    const std::string whole = Compressed("Busy, come back later", Frame::Gzip);
    // Every word decoded, and the stream never ended.
    const auto gzipCutBeforeItsTrailer = [](std::string_view page) {
        const std::string coded = Compressed(page, Frame::Gzip);
        return coded.substr(0, coded.size() - 8);
    };
    const struct {
        std::string name;
        std::string coding;
        std::string page;
        std::string extraHead;
        std::optional<ReplyVerdict> marker; // what a marker makes it; none: the status decides
    } pages[] = {
        {"br", "br", "Busy", {}, {}},
        {"br_marker_in_the_head", "br", "Busy", "X-Why: TGERROR\r\n", V::LoginRejected},
        {"gzip_not_gzip", "gzip", "Busy", {}, {}},
        {"gzip_stream_cut", "gzip", whole.substr(0, whole.size() - 6), {}, {}},
        {"gzip_trailing_junk", "gzip", whole + "junk", {}, {}},
        {"gzip_cut_after_a_marker",
         "gzip",
         gzipCutBeforeItsTrailer("TGERROR PROCESS"),
         {},
         V::ProcessingError},
    };
    std::vector<ReplyCase> cases;
    for (const auto& status : statuses) {
        for (const auto& page : pages) {
            cases.push_back({status.name + "_" + page.name,
                             status.statusLine + page.extraHead +
                                 "Content-Encoding: " + page.coding + "\r\nContent-Length: " +
                                 std::to_string(page.page.size()) + "\r\n\r\n" + page.page,
                             page.marker.value_or(status.verdict), true, status.status});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(UnreadableErrors, ReplyReaderTest,
                         testing::ValuesIn(UnreadableErrorCases()),
                         [](const testing::TestParamInfo<ReplyCase>& param) {
                             return param.param.name;
                         });

TEST(ReplyReader, AnUnreadableCodingIsNamedAsTheServerSentIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"br", "br"},
        {"BR", "BR"},
        {"GZIP, Br", "Br"},
        {"gzip, br", "br"},
        {"gzip;q=1.0, x-custom ; v=2", "x-custom"},
        {std::string(200, 'z'), std::string(32, 'z')},
        {"gzip, gzip, gzip, gzip", "gzip"}, // more stacked than any server stacks
    };
    for (const auto& [header, name] : cases) {
        ReplyReader reader;
        std::string reply = Ok200;
        reply.append("Content-Encoding: ").append(header).append("\r\nContent-Length: 2\r\n\r\nOK");
        reader.feed(reply);
        EXPECT_EQ(reader.verdict(), V::UnreadableCoding) << header;
        EXPECT_EQ(reader.coding(), name) << header;
    }
}

// Deflate's empty stored blocks, `bytes` of them and a last one: a stream
// that takes room and makes nothing, as a layer between others unpacks to;
// `page` before them, in a stored block of its own.
Repeated EmptyBlocks(std::size_t bytes, std::string_view page = {}) {
    Repeated stream{
        {}, std::string("\x00\x00\x00\xff\xff", 5), bytes, std::string("\x01\x00\x00\xff\xff", 5)};
    if (!page.empty()) {
        const auto length = static_cast<unsigned char>(page.size());
        stream.head = {'\0', static_cast<char>(length), '\0', static_cast<char>(~length), '\xff'};
        stream.head += page;
    }
    return stream;
}

// The same, framed as one gzip member of an empty file.
Repeated GzipOfEmptyBlocks(std::size_t bytes) {
    Repeated member = EmptyBlocks(bytes);
    member.head.insert(0, "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    member.tail.append(8, '\0');
    return member;
}

// Small pages that unpack to far more than any page, in their words or in a
// layer between: a marker early in them is found, the rest is neither
// decoded into memory nor worked through, and a layer that makes far more
// than its page is given up, never taken for an acceptance.
TEST(ReplyReader, APageThatUnpacksToGigabytesIsJudgedOnItsStart) {
    const auto gz = [](std::string_view page) { return Compressed(page, Frame::Gzip); };
    // Past the bound on what the layers make together, yet cheap to make.
    const auto layer = static_cast<std::size_t>(2 * MaxDecodingBytes);
    std::string random(static_cast<std::size_t>(MaxDecodedPageBytes) + (std::size_t{1} << 20),
                       '\0');
    std::uint32_t state = 7;
    for (char& c : random) {
        state = state * 1103515245U + 12345U;
        c = static_cast<char>(0x80U | (state >> 24U));
    }
    // Each page is made only when its case runs, so that no two of them are
    // in memory at once.
    const struct {
        std::string name;
        std::string status;
        std::string codings;
        std::function<std::string()> make;
        ReplyVerdict verdict;
        bool small = true; // against what it unpacks to
    } cases[] = {
        {"marker_first", "200 OK", "gzip",
         [] {
             return GzipOf({"TGERROR", " ", std::size_t{256} << 20, {}});
         },
         V::LoginRejected},
        // Each layer of a real stack is no larger than its page, whose bound ends it.
        {"stacked_page_past_its_bound", "200 OK", "gzip, gzip, gzip",
         [&] { return gz(gz(gz(random))); }, V::Accepted, false},
        {"empty_blocks_under_gzip", "200 OK", "deflate, gzip",
         [&] { return GzipOf(EmptyBlocks(layer)); }, V::Malformed},
        {"empty_member_under_gzip", "200 OK", "gzip, gzip",
         [&] { return GzipOf(GzipOfEmptyBlocks(layer)); }, V::Malformed},
        {"empty_blocks_under_two", "200 OK", "deflate, gzip, gzip",
         [&] { return gz(GzipOf(EmptyBlocks(layer))); }, V::Malformed},
        {"marker_then_empty_blocks", "200 OK", "deflate, gzip, gzip",
         [&] { return gz(GzipOf(EmptyBlocks(layer, "TGERROR"))); }, V::LoginRejected},
        {"empty_blocks_in_an_error", "503 Busy", "deflate, gzip, gzip",
         [&] { return gz(GzipOf(EmptyBlocks(layer))); }, V::HttpError},
    };
    for (const auto& c : cases) {
        const std::string coded = c.make();
        if (c.small) {
            ASSERT_LT(coded.size(), std::size_t{1} << 20) << c.name;
        }
        ReplyReader reader;
        reader.feed("HTTP/1.1 " + c.status + "\r\nContent-Encoding: " + c.codings +
                    "\r\nContent-Length: " + std::to_string(coded.size()) + "\r\n\r\n" + coded);
        EXPECT_TRUE(reader.complete()) << c.name;
        EXPECT_EQ(reader.verdict(), c.verdict) << c.name;
    }
}

// Bytes that cannot begin "HTTP/1.x" are judged at once, before any line ends,
// and a raw marker in them still says what it says.
TEST(ReplyReader, BytesThatAreNoHttpReplyAreJudgedAsTheyArrive) {
    struct Greeting {
        std::string name;
        std::string bytes;
        std::size_t judgedAfter; // bytes
        ReplyVerdict verdict;
    };
    std::string random;
    std::uint32_t state = 12345;
    for (int i = 0; i < 64; ++i) {
        state = state * 1103515245U + 12345U;
        random += static_cast<char>(0x80U | (state >> 24U));
    }
    const Greeting greetings[] = {
        {"tls_server_hello",
         std::string("\x16\x03\x03\x00\x5a\x02\x00\x00\x56\x03\x03", 11) + random, 1, V::Malformed},
        {"tls_alert", std::string("\x15\x03\x01\x00\x02\x02\x46", 7), 1, V::Malformed},
        {"ssh", "SSH-2.0-OpenSSH_9.2\r\n", 1, V::Malformed},
        {"ssh_with_marker", "SSH-2.0-TGERROR\r\n", 1, V::LoginRejected},
        {"http2_settings",
         std::string("\x00\x00\x12\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64", 15), 1,
         V::Malformed},
        {"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 1, V::Malformed},
        {"http2_status_line", "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", 8, V::Malformed},
        {"http2_short_status_line", "HTTP/2 200\r\n\r\n", 7, V::Malformed},
        {"http09_status_line", "HTTP/0.9 200 OK\r\nContent-Length: 2\r\n\r\nOK", 8, V::Malformed},
        {"binary", random, 1, V::Malformed},
    };
    for (const Greeting& greeting : greetings) {
        ReplyReader reader;
        reader.feed(std::string_view(greeting.bytes).substr(0, greeting.judgedAfter - 1));
        EXPECT_FALSE(reader.broken()) << greeting.name;
        reader.feed(std::string_view(greeting.bytes).substr(greeting.judgedAfter - 1, 1));
        EXPECT_TRUE(reader.broken()) << greeting.name;
        EXPECT_TRUE(reader.answered()) << greeting.name;
        reader.feed(std::string_view(greeting.bytes).substr(greeting.judgedAfter));
        EXPECT_EQ(reader.verdict(), greeting.verdict) << greeting.name;
        EXPECT_FALSE(reader.complete()) << greeting.name;
    }
}

} // namespace
} // namespace trelvo

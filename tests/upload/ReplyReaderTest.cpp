#include "upload/ReplyReader.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

struct ReplyCase {
    const char* name;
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
    const std::size_t bound = std::size_t{64} * 1024 + 4;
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
    // A success whose head never ended is no acceptance.
    EXPECT_EQ(reader.verdict(), ReplyVerdict::Malformed);
}

} // namespace
} // namespace trelvo

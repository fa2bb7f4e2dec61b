#include "ReplyReader.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

struct ReplyCase {
    const char* name;
    std::string reply;
    ReplyVerdict verdict;
    bool complete; // by its own framing, before the server closes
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
        EXPECT_EQ(reader.verdict(), c.verdict);
        EXPECT_EQ(reader.complete(), c.complete);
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

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyReaderTest,
    testing::Values(
        ReplyCase{"accepted", H + "Content-Length: 2\r\n\r\nOK", ReplyVerdict::Accepted, true},
        ReplyCase{"login", H + "Content-Length: 7\r\n\r\nTGERROR", ReplyVerdict::LoginRejected,
                  true},
        ReplyCase{"process_after", H + "Content-Length: 15\r\n\r\nTGERROR PROCESS",
                  ReplyVerdict::ProcessingError, true},
        ReplyCase{"process_before", H + "Content-Length: 15\r\n\r\nPROCESS TGERROR",
                  ReplyVerdict::ProcessingError, true},
        ReplyCase{"process_alone", H + "Content-Length: 7\r\n\r\nPROCESS", ReplyVerdict::Accepted,
                  true},
        ReplyCase{"lower_case", H + "Content-Length: 7\r\n\r\ntgerror", ReplyVerdict::Accepted,
                  true},
        ReplyCase{"no_http", "TGERROR", ReplyVerdict::LoginRejected, false},
        ReplyCase{"empty", "", ReplyVerdict::Failed, false},
        ReplyCase{"server_error", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nOops",
                  ReplyVerdict::Failed, true},
        ReplyCase{"error_with_marker", "HTTP/1.1 500 Oops\r\nContent-Length: 7\r\n\r\nTGERROR",
                  ReplyVerdict::LoginRejected, true},
        ReplyCase{"chunked",
                  H + "Transfer-Encoding: chunked\r\n\r\n7;x=y\r\nTGERROR\r\n3\r\nabc\r\n0\r\nX-T: "
                      "1\r\n\r\n",
                  ReplyVerdict::LoginRejected, true},
        ReplyCase{"chunked_bad_size", H + "Transfer-Encoding: chunked\r\n\r\nzz\r\nOK\r\n0\r\n\r\n",
                  ReplyVerdict::Accepted, false},
        ReplyCase{"interim", "HTTP/1.1 100 Continue\r\n\r\n" + H + "Content-Length: 2\r\n\r\nOK",
                  ReplyVerdict::Accepted, true},
        ReplyCase{"no_length", H + "Connection: close\r\n\r\nwhatever", ReplyVerdict::Accepted,
                  false},
        ReplyCase{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", ReplyVerdict::Accepted, true},
        ReplyCase{"bad_length", H + "Content-Length: x\r\n\r\nOK", ReplyVerdict::Accepted, false},
        ReplyCase{"bare_lf_head_then_crlf", "HTTP/1.1 200 OK\nContent-Length: 2\n\nOK\r\n\r\n",
                  ReplyVerdict::Accepted, true},
        // Broken off before its framing's end: the missing part may have held a marker.
        ReplyCase{"body_cut_short", H + "Content-Length: 10\r\n\r\nOK", ReplyVerdict::Failed,
                  false},
        ReplyCase{"chunks_cut_short", H + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n",
                  ReplyVerdict::Failed, false},
        ReplyCase{"head_cut_short", "HTTP/1.1 200 OK\r\nContent-Le", ReplyVerdict::Failed, false},
        ReplyCase{"interim_only", "HTTP/1.1 100 Continue\r\n\r\n", ReplyVerdict::Failed, false}),
    [](const testing::TestParamInfo<ReplyCase>& param) { return std::string(param.param.name); });

TEST(ReplyReader, BytesAfterTheReplyStillCountForTheMarkers) {
    ReplyReader reader;
    reader.feed(H + "Content-Length: 2\r\n\r\nOK");
    ASSERT_TRUE(reader.complete());
    reader.feed(std::string_view("TGERROR"));
    EXPECT_EQ(reader.verdict(), ReplyVerdict::LoginRejected);
}

// A head right at the size bound: an error reply must not pass for accepted
// because a read happened to end just past the bound.
TEST(ReplyReader, AHeadAtTheBoundIsJudgedTheSameWhereverTheReadsEnd) {
    const std::string start = "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nX-Pad: ";
    const std::size_t size = std::size_t{64} * 1024 + 4;
    const std::string reply = start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(reply.size(), size);
    for (std::size_t cut = size - 8; cut < size; ++cut) {
        ReplyReader reader;
        reader.feed(std::string_view(reply).substr(0, cut));
        reader.feed(std::string_view(reply).substr(cut));
        EXPECT_TRUE(reader.complete()) << cut;
        EXPECT_EQ(reader.verdict(), ReplyVerdict::Failed) << cut;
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
    EXPECT_EQ(reader.verdict(), ReplyVerdict::Accepted);
}

} // namespace
} // namespace trelvo

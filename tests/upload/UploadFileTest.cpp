#include "upload/UploadFile.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingView.h"
#include "upload/DelimiterScan.h"
#include "upload/SendableFile.h"
#include "upload/UploadRequest.h"
#include "upload/UploadWorker.h"
#include "upload/platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;
using test::LoopbackServer;
using test::RecordingView;

const TransferTimeouts ShortTimeouts{2s, 2s, 1s};

// Where a setting's value sends uploads; nowhere when it names no server.
UploadEndpoint Endpoint(std::string_view setting) {
    return ParseUploadServerSetting(setting).endpoint;
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

class UploadFileTest : public testing::Test {
protected:
    FileOutcome upload(const std::string& path, RecordingView& view,
                       const TransferOptions& options = ShortTimeouts) {
        return transfer(path, view, options).kind;
    }
    TransferOutcome transfer(const std::string& path, RecordingView& view,
                             const TransferOptions& options = ShortTimeouts) {
        return TransferFile(view, m_server.uploadEndpoint(), "ann", "secret", path, m_abort,
                            options);
    }
    std::string expectedRequest(const std::string& path, const std::string& bytes,
                                const std::string& boundary = "KKT") {
        const auto request = BuildUploadRequest(path, "ann", "secret", bytes.size(),
                                                {m_server.endpoint(), boundary});
        return request.header + request.bodyPrefix + bytes + request.bodySuffix;
    }

    // What the server received on its first connection, once it has let go of it.
    std::string firstRequest() {
        EXPECT_TRUE(m_server.waitForConnections(1, 2s));
        EXPECT_TRUE(m_server.waitUntilIdle(2s));
        const auto requests = m_server.requests();
        return requests.empty() ? std::string() : requests[0];
    }

    test::TempDir m_dir;
    LoopbackServer m_server;
    std::atomic<bool> m_abort{false};
};

// Pieces of 10000 bytes show as progress steps: base+1, then one step per piece, base+9, base+10;
// a step that repeats the position shown is not sent to the view again.
TEST_F(UploadFileTest, SendsTheExactRequestInPiecesWithTheProgressSteps) {
    struct Case {
        std::size_t size;
        std::vector<int> positions;
    };
    const Case cases[] = {
        {0, {1, 9, 10}},
        {10000, {1, 9, 10}},
        {10001, {1, 8, 9, 10}},
        {25000, {1, 4, 7, 9, 10}},
        {200000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // Scanned while it is sent, block by block.
        {std::size_t{3} << 20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    std::vector<std::size_t> descriptors;
    for (const auto& c : cases) {
        RecordingView view;
        const std::string bytes = Pattern(c.size);
        const std::string path = m_dir.write("Pic" + std::to_string(c.size) + ".PNG", bytes);
        EXPECT_EQ(upload(path, view), FileOutcome::Accepted) << c.size;
        EXPECT_EQ(view.positions(), c.positions) << c.size;
        m_server.waitUntilIdle(2s);
        descriptors.push_back(test::OpenDescriptorCount());
        const auto requests = m_server.requests();
        EXPECT_EQ(requests.back(), expectedRequest(path, bytes)) << c.size;
        EXPECT_NE(requests.back().find("filename=\"pic" + std::to_string(c.size) + ".png\""),
                  std::string::npos);
    }
    // The first look-up may open the resolver's files for good; after that nothing may grow.
    EXPECT_EQ(descriptors.back(), descriptors[1]);
}

// The phases of an accepted file, in their order.
TEST_F(UploadFileTest, AnAcceptedFileGoesThroughEveryPhase) {
    RecordingView view;
    EXPECT_EQ(upload(m_dir.write("a.jpg", Pattern(25000)), view), FileOutcome::Accepted);
    EXPECT_EQ(view.phases(),
              (std::vector<TransferPhase>{TransferPhase::Connecting, TransferPhase::Sending,
                                          TransferPhase::AwaitingReply, TransferPhase::ReplyRead}));
    EXPECT_EQ(view.byteCounts(), (std::vector<std::uint64_t>{10000, 20000, 25000}));
}

// Byte counts reach the observer after every piece, up to the file's final
// count; a larger piece size goes through both send paths and the progress
// steps still follow the bytes.
TEST_F(UploadFileTest, LargerPiecesKeepTheRequestAndStepByBytes) {
    const std::string bytes = Pattern(200000);
    const std::string path = m_dir.write("a.png", bytes);
    TransferOptions options = ShortTimeouts;
    options.pieceSize = 65536;
    RecordingView view;
    EXPECT_EQ(upload(path, view, options), FileOutcome::Accepted);
    EXPECT_EQ(view.positions(), (std::vector<int>{1, 3, 6, 8, 9, 10}));
    EXPECT_EQ(firstRequest(), expectedRequest(path, bytes));
    const auto counts = view.byteCounts();
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{65536, 131072, 196608, 200000}));
}

TEST_F(UploadFileTest, RepliesAreJudgedByTheirMarkersAndStatus) {
    struct Case {
        std::string reply;
        Behaviour::Action action;
        TransferOutcome result;
        std::vector<std::string> messages;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    const Case cases[] = {
        {head + "7\r\n\r\nTGERROR",
         Behaviour::Action::Reply,
         {FileOutcome::LoginRejected, 200},
         {std::string(LoginRejectedMessage)}},
        {head + "15\r\n\r\nPROCESS TGERROR",
         Behaviour::Action::Reply,
         {FileOutcome::ProcessingError, 200},
         {std::string(ProcessingErrorMessage)}},
        {head + "7\r\n\r\ntgerror",
         Behaviour::Action::Reply,
         {FileOutcome::Accepted, 200},
         {std::string(CompleteMessage)}},
        {head + "2\r\n\r\nOKTGERROR",
         Behaviour::Action::Reply,
         {FileOutcome::Accepted, 200},
         {std::string(CompleteMessage)}},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         Behaviour::Action::Reply,
         {FileOutcome::HttpError, 500},
         {}},
        {"HTTP/1.1 302 Found\r\nLocation: http://portal/\r\nContent-Length: 0\r\n\r\n",
         Behaviour::Action::Reply,
         {FileOutcome::Redirect, 302},
         {}},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n",
         Behaviour::Action::Reply,
         {FileOutcome::Redirect, 101},
         {}},
        {"stored\r\n", Behaviour::Action::Reply, {FileOutcome::BadReply}, {}},
        // An interim reply's length is no page: the acceptance after it counts.
        {"HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n" + head + "2\r\n\r\nOK",
         Behaviour::Action::Reply,
         {FileOutcome::Accepted, 200},
         {std::string(CompleteMessage)}},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 7\r\n\r\nTGERROR",
         Behaviour::Action::Reply,
         {FileOutcome::UnreadableCoding, 200},
         {}},
        // An unreadable page does not hide the error that decides a retry.
        {"HTTP/1.1 503 Busy\r\nRetry-After: 5\r\nContent-Encoding: br\r\nContent-Length: "
         "4\r\n\r\nBusy",
         Behaviour::Action::Reply,
         {FileOutcome::HttpError, 503},
         {}},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 5\r\nContent-Encoding: gzip\r\nContent-Length: "
         "4\r\n\r\nBusy",
         Behaviour::Action::Reply,
         {FileOutcome::HttpError, 503},
         {}},
        {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(std::size_t{1} << 20, 'p') +
             "\r\nContent-Length: 2\r\n\r\nOK",
         Behaviour::Action::Reply,
         {FileOutcome::ReplyHeadTooLong, 200},
         {}},
        // The whole request went out and no answer came: the server may hold it.
        {"", Behaviour::Action::CloseSilently, {FileOutcome::MayHaveBeenStored}, {}},
        {"", Behaviour::Action::Reset, {FileOutcome::MayHaveBeenStored}, {}},
    };
    for (const auto& c : cases) {
        Behaviour behaviour;
        behaviour.reply = c.reply;
        behaviour.action = c.action;
        m_server.setBehaviour(behaviour);
        // A whole run of one file: the messages are the run's to show.
        RecordingView view;
        const std::vector<std::filesystem::path> files{m_dir.write("a.bmp", "BM")};
        UploadAllFiles(view, {files, "ann", "secret", m_server.uploadEndpoint()}, m_abort,
                       ShortTimeouts);
        const std::string name = c.reply.substr(0, 40);
        ASSERT_EQ(view.outcomes().size(), 1u) << name;
        EXPECT_EQ(view.outcomes()[0], c.result) << name;
        EXPECT_EQ(view.messages(), c.messages) << name;
        for (const auto& event : view.events()) {
            if (event.starts_with("message")) {
                EXPECT_TRUE(event.starts_with("message Trelvo upload Status: "));
            }
        }
    }
}

// A server that answers while the file is still going out, and reads on
// until the client lets go: the answer is read between pieces, the rest of
// the file is not sent, and the answer, not a broken connection, says why;
// with the dialog's pieces, pieces of a scan block, and trelvo-upload's.
TEST_F(UploadFileTest, AnAnswerBeforeTheWholeFileIsReadAndJudged) {
    struct Case {
        std::string reply;
        TransferOutcome result;
    };
    const Case cases[] = {
        {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n",
         {FileOutcome::HttpError, 413}},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nTGERROR",
         {FileOutcome::LoginRejected, 403}},
        // A success for a file the server never had whole is none.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", {FileOutcome::AnsweredEarly, 200}},
    };
    const std::string bytes = Pattern(std::size_t{8} << 20);
    const std::string path = m_dir.write("big.png", bytes);
    for (const std::size_t piece : {PieceSize, ScanBlockSize, std::size_t{256} * 1024}) {
        TransferOptions options = ShortTimeouts;
        options.pieceSize = piece;
        for (const auto& c : cases) {
            Behaviour behaviour;
            behaviour.action = Behaviour::Action::AnswerEarly;
            behaviour.resetAfterBytes = std::size_t{64} * 1024;
            behaviour.reply = c.reply;
            behaviour.keepAlive = true;
            m_server.setBehaviour(behaviour);
            RecordingView view;
            EXPECT_EQ(transfer(path, view, options), c.result) << piece << ": " << c.reply;
            EXPECT_TRUE(m_server.waitUntilIdle(2s));
            EXPECT_LT(m_server.requests().back().size(), bytes.size()) << piece << ": " << c.reply;
        }
    }
    EXPECT_EQ(to_string(TransferOutcome{FileOutcome::HttpError, 413}),
              "the server refused the file as too large (HTTP 413)");
}

TEST(UploadFileText, RepliesThatCannotBeReadSayWhy) {
    TransferOutcome coded{FileOutcome::UnreadableCoding, 200};
    coded.coding = "br";
    EXPECT_EQ(to_string(coded), "the server's reply used a coding this program cannot read (br)");
    EXPECT_EQ(to_string(TransferOutcome{FileOutcome::ReplyHeadTooLong, 200}),
              "the server's reply head was longer than 64 KiB");
}

// A server that speaks no HTTP is judged as soon as its first bytes are in,
// although it holds the connection open: never at the reply's time-out.
TEST_F(UploadFileTest, AServerThatSpeaksNoHttpIsJudgedAtOnce) {
    const std::pair<std::string, FileOutcome> greetings[] = {
        {std::string("\x16\x03\x03\x00\x5a\x02\x00\x00\x56\x03\x03\x8f\x11", 13),
         FileOutcome::BadReply},
        {"SSH-2.0-OpenSSH_9.2\r\n", FileOutcome::BadReply},
        {std::string("\x00\x00\x12\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64", 15),
         FileOutcome::BadReply},
        {"HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", FileOutcome::BadReply},
        {"\xff\xfe\x01\x80\x7f binary", FileOutcome::BadReply},
        {"TGERROR", FileOutcome::LoginRejected},
    };
    const std::string path = m_dir.write("a.jpg", Pattern(1000));
    const TransferOptions options{TransferTimeouts{5s, 5s, 60s}};
    for (const auto& [greeting, kind] : greetings) {
        Behaviour behaviour = test::Replying(greeting);
        behaviour.keepAlive = true;
        m_server.setBehaviour(behaviour);
        RecordingView view;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(upload(path, view, options), kind) << greeting;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << greeting;
        EXPECT_TRUE(m_server.waitUntilIdle(2s));
    }
}

// A page without a length is whole only when the server closes cleanly: after
// a reset its end may be lost, wherever the reset came, and the picture sent
// whole may or may not be stored.
TEST_F(UploadFileTest, APageWithoutALengthEndedByAResetIsNoAnswer) {
#ifdef _WIN32
    GTEST_SKIP() << "under Wine the loopback server's reset reaches the client as an orderly "
                    "close, so no reset can be shown here";
#endif
    Behaviour behaviour;
    behaviour.reply = "HTTP/1.1 200 OK\r\n\r\n<p>stored</p>";
    behaviour.resetAfterReply = true;
    m_server.setBehaviour(behaviour);
    RecordingView view;
    EXPECT_EQ(upload(m_dir.write("a.bmp", "BM"), view), FileOutcome::MayHaveBeenStored);
    behaviour.resetAfterReply = false;
    m_server.setBehaviour(behaviour);
    EXPECT_EQ(upload(m_dir.write("b.bmp", "BM"), view), FileOutcome::Accepted);
}

// A marker split across two reads, and a server that keeps the connection
// open after a framed reply: the upload still ends at once with the right verdict.
TEST_F(UploadFileTest, ReadsSplitAndKeptAliveRepliesByTheirFraming) {
    Behaviour behaviour;
    behaviour.reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nxxTGERROR\r\n0\r\n\r\n";
    behaviour.replyPiece = 5;
    behaviour.keepAlive = true;
    m_server.setBehaviour(behaviour);
    RecordingView view;
    // The reply time-out is long: only the framing can end this quickly.
    EXPECT_EQ(upload(m_dir.write("a.jpg", "x"), view, TransferTimeouts{2s, 2s, 60s}),
              FileOutcome::LoginRejected);
    EXPECT_EQ(view.positions().back(), 10);
}

TEST_F(UploadFileTest, AbortBeforeTheFirstPieceSendsOnlyTheHeadAndPrefix) {
    const std::string path = m_dir.write("a.jpg", Pattern(30000));
    m_abort = true;
    RecordingView view;
    EXPECT_EQ(upload(path, view), FileOutcome::CancelledWhileSending);
    EXPECT_TRUE(view.messages().empty());
    const auto request =
        BuildUploadRequest(path, "ann", "secret", 30000, {m_server.endpoint(), "KKT"});
    EXPECT_EQ(firstRequest(), request.header + request.bodyPrefix);
    EXPECT_EQ(view.positions(), std::vector<int>{1});
}

// The scan for the delimiter reads a large file in blocks and gives way to an
// abort between them: nothing is sent, no connection is made.
TEST_F(UploadFileTest, AbortDuringTheScanOfALargeFileSendsNothing) {
    const std::string path = m_dir.write("big.jpg", Pattern(std::size_t{5} << 20));
    m_abort = true;
    RecordingView view;
    EXPECT_EQ(upload(path, view), FileOutcome::CancelledWhileSending);
    EXPECT_EQ(m_server.connections(), 0u);
    EXPECT_TRUE(view.events().empty());
}

// The dialog waits for the answer of a file sent whole, whatever the abort
// flag says; trelvo-upload asks to stop waiting, and learns that the file was
// sent whole but its answer not awaited.
TEST_F(UploadFileTest, AnAbortDuringTheReplyEndsTheWaitOnlyWhenAskedTo) {
    const std::string bytes = Pattern(30000);
    const std::string path = m_dir.write("a.jpg", bytes);
    const std::string whole = expectedRequest(path, bytes);
    // Presses Cancel once the server holds the whole request of connection `n`.
    auto cancelOnceSent = [&](std::size_t n) {
        return std::thread([&, n] {
            if (m_server.waitForRequests(
                    [&](const auto& requests) {
                        return requests.size() == n && requests.back() == whole;
                    },
                    10s)) {
                m_abort = true;
            }
        });
    };
    {
        // The answer comes only once Cancel has been pressed while it was awaited.
        Behaviour held;
        held.holdReply = true;
        m_server.setBehaviour(held);
        RecordingView view;
        std::thread canceller([&] {
            if (m_server.waitForHeldReply(10s)) {
                m_abort = true;
            }
            m_server.releaseReply();
        });
        EXPECT_EQ(transfer(path, view, TransferTimeouts{2s, 2s, 30s}),
                  (TransferOutcome{FileOutcome::Accepted, 200}));
        canceller.join();
        EXPECT_TRUE(m_abort.load()) << "the reply was not held";
        m_server.waitUntilIdle(2s);
    }
    m_abort = false;
    {
        m_server.setBehaviour(Behaviour{.action = Behaviour::Action::NeverReply});
        RecordingView view;
        TransferOptions options{TransferTimeouts{2s, 2s, 30s}};
        options.cancelGrace = 200ms;
        std::thread canceller = cancelOnceSent(2);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(upload(path, view, options), FileOutcome::MayHaveBeenStored);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s); // not the reply time-out
        m_abort = true;
        canceller.join();
        EXPECT_TRUE(view.messages().empty());
    }
    EXPECT_EQ(m_server.connections(), 2u);
}

// The whole reply must come within the reply time-out of the last byte sent,
// not within it of each byte.
TEST_F(UploadFileTest, AReplyThatDripsTimesOut) {
    Behaviour behaviour;
    behaviour.reply = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(400, '.');
    behaviour.replyPiece = 20;
    behaviour.pieceDelay = 100ms; // about two seconds for the whole reply
    m_server.setBehaviour(behaviour);
    RecordingView view;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(transfer(m_dir.write("a.jpg", "x"), view, TransferTimeouts{2s, 2s, 500ms}),
              (TransferOutcome{FileOutcome::MayHaveBeenStored, 200}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A setting that names no server is never taken for the real service.
TEST_F(UploadFileTest, AnUnusableServerSettingConnectsNowhere) {
    static std::atomic<int> lookups{0};
    platform::SetNameLookupForTesting([](const std::string&) -> platform::LookupAnswer {
        ++lookups;
        return {};
    });
    for (const char* value : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:8080x", ":8080"}) {
        RecordingView view;
        EXPECT_EQ(
            TransferFile(view, Endpoint(value), "ann", "secret", m_dir.write("a.jpg", "x"), m_abort)
                .kind,
            FileOutcome::NoConnection)
            << value;
        EXPECT_TRUE(view.events().empty());
    }
    platform::SetNameLookupForTesting(nullptr);
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_EQ(m_server.connections(), 0u);
}

TEST_F(UploadFileTest, AbortDuringTheLastPieceDropsTheBodySuffix) {
    const std::string path = m_dir.write("a.jpg", Pattern(20000));
    RecordingView view;
    view.onPosition = [&](int position) {
        if (position == 5) { // after the first of two pieces
            m_abort = true;
        }
    };
    EXPECT_EQ(upload(path, view), FileOutcome::CancelledWhileSending);
    EXPECT_EQ(view.positions(), (std::vector<int>{1, 5}));
    EXPECT_EQ(firstRequest().find("name=\"upload\""), std::string::npos);
}

std::string BoundaryOf(const std::string& request) {
    const auto at = request.find("boundary=") + 9;
    return request.substr(at, request.find("\r\n", at) - at);
}

// A delimiter in the picture gets it another boundary. Found before the
// connection, that is all; found only while the file is being sent, the
// request is abandoned with its body short of its length and none of the
// delimiter's bytes in it, and the file goes again on a new connection. The
// user sees one file's progress either way: every phase once, and byte counts
// that only grow, to the file's size.
TEST_F(UploadFileTest, ADelimiterInThePictureGetsItAnotherBoundary) {
    constexpr std::size_t Size = std::size_t{3} << 20;
    constexpr std::size_t LateEdge = 40 * ScanBlockSize; // far past what precedes the connection
    struct Case {
        const char* name;
        std::size_t at;
        std::size_t requests;
    };
    const Case cases[] = {
        {"early, past the first piece", 25000, 1},
        {"early, across a block's edge", ScanBlockSize - 2, 1},
        {"late, inside a block", LateEdge + 1000, 2},
        {"late, across a block's edge", LateEdge - 3, 2},
        {"late, the file's last bytes", Size - 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        std::string bytes = Pattern(Size);
        bytes.replace(c.at, 5, "--KKT");
        const std::string path = m_dir.write("a.png", bytes);
        RecordingView view;
        EXPECT_EQ(TransferFile(view, server.uploadEndpoint(), "ann", "secret", path, m_abort,
                               ShortTimeouts)
                      .kind,
                  FileOutcome::Accepted);
        EXPECT_TRUE(server.waitForConnections(c.requests, 2s));
        EXPECT_TRUE(server.waitUntilIdle(2s));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        const std::string boundary = BoundaryOf(requests.back());
        EXPECT_NE(boundary, "KKT");
        EXPECT_TRUE(boundary.starts_with("KKT"));
        const auto whole =
            BuildUploadRequest(path, "ann", "secret", Size, {server.endpoint(), boundary});
        EXPECT_EQ(requests.back(), whole.header + whole.bodyPrefix + bytes + whole.bodySuffix);
        if (c.requests == 2) {
            const auto first =
                BuildUploadRequest(path, "ann", "secret", Size, {server.endpoint(), "KKT"});
            const std::size_t head = first.header.size() + first.bodyPrefix.size();
            const std::string& abandoned = requests.front();
            EXPECT_EQ(abandoned,
                      (first.header + first.bodyPrefix + bytes).substr(0, abandoned.size()));
            // Sending went on while the scan ran ahead, and stopped before the delimiter.
            EXPECT_GT(abandoned.size(), head + LateEdge / 2);
            EXPECT_LE(abandoned.size(), head + c.at);
        }
        const auto counts = view.byteCounts();
        EXPECT_TRUE(std::ranges::adjacent_find(counts, std::greater_equal<>()) == counts.end());
        EXPECT_EQ(counts.back(), Size);
        EXPECT_EQ(view.phases(), (std::vector<TransferPhase>{
                                     TransferPhase::Connecting, TransferPhase::Sending,
                                     TransferPhase::AwaitingReply, TransferPhase::ReplyRead}));
        EXPECT_EQ(view.positions(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    }
}

#ifndef _WIN32
// Root reads every file: a test of a file it may not read takes the file-system
// identity of nobody on this thread, where the transfer runs.
class NobodyReads {
public:
    NobodyReads() {
        if (::geteuid() == 0) {
            ::setfsuid(Nobody);
            m_dropped = ::setfsuid(Nobody) == static_cast<int>(Nobody);
        }
    }
    ~NobodyReads() {
        if (m_dropped) {
            ::setfsuid(0);
        }
    }
    NobodyReads(const NobodyReads&) = delete;
    NobodyReads& operator=(const NobodyReads&) = delete;
    bool usable() const { return ::geteuid() != 0 || m_dropped; }

private:
    static constexpr uid_t Nobody = 65534;
    bool m_dropped = false;
};
#endif

// Each fault of a named file gives its own reason, the same when the file is
// looked at before a run as when its transfer opens it, and nothing is sent.
TEST_F(UploadFileTest, AFileThatCannotBeOpenedSaysWhyAndSendsNothing) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> make;
        FileOutcome reason;
        bool asNobody = false;
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path& dir) { return dir / "missing.jpg"; },
         FileOutcome::FileNotFound},
        {"under a file",
         [this](const fs::path&) { return fs::path(m_dir.write("a.jpg", "x")) / "b.jpg"; },
         FileOutcome::FileNotFound},
        {"folder",
         [](const fs::path& dir) {
             fs::create_directory(dir / "album.jpg");
             return dir / "album.jpg";
         },
         FileOutcome::FileIsFolder},
#ifndef _WIN32
        {"fifo",
         [](const fs::path& dir) {
             EXPECT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
             return dir / "pipe.jpg";
         },
         FileOutcome::NotRegularFile},
        {"device", [](const fs::path&) { return fs::path("/dev/null"); },
         FileOutcome::NotRegularFile},
        {"symlink loop",
         [](const fs::path& dir) {
             fs::create_symlink(dir / "loop-b.jpg", dir / "loop-a.jpg");
             fs::create_symlink(dir / "loop-a.jpg", dir / "loop-b.jpg");
             return dir / "loop-a.jpg";
         },
         FileOutcome::LinkLoop},
        // Longer than any name the file system keeps, and longer than any
        // path the system takes: neither can be there, but neither is "gone".
        {"name too long",
         [](const fs::path& dir) { return dir / (std::string(300, 'n') + ".jpg"); },
         FileOutcome::PathTooLong},
        {"path too long",
         [](const fs::path& dir) {
             fs::path deep = dir;
             for (int i = 0; i < 2100; ++i) {
                 deep /= "d";
             }
             return deep / "x.jpg";
         },
         FileOutcome::PathTooLong},
        {"link to a folder",
         [](const fs::path& dir) {
             fs::create_directory(dir / "real");
             fs::create_directory_symlink(dir / "real", dir / "linked.jpg");
             return dir / "linked.jpg";
         },
         FileOutcome::FileIsFolder},
        {"no permission",
         [this](const fs::path& dir) {
             fs::path locked = m_dir.write("locked.jpg", "secret");
             fs::permissions(locked, fs::perms::none);
             // The folder lets nobody through, so that the file refuses itself.
             fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
             return locked;
         },
         FileOutcome::NoPermission, true},
#endif
    };
    const fs::path dir = m_dir.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make(dir);
#ifndef _WIN32
        std::optional<NobodyReads> identity;
        if (c.asNobody && !identity.emplace().usable()) {
            GTEST_SKIP() << "running as root without the right to change the file-system identity";
        }
#endif
        EXPECT_EQ(WhyNotSendable(path), c.reason);
        RecordingView view;
        const TransferOutcome outcome = transfer(path.string(), view);
        EXPECT_EQ(outcome, TransferOutcome{c.reason});
        EXPECT_TRUE(view.events().empty());
    }
    EXPECT_EQ(m_server.connections(), 0u);
    // Each reason has words of its own, read after "<name> was not uploaded: ".
    std::set<FileOutcome> reasons;
    std::set<std::string> texts;
    for (const auto& c : cases) {
        reasons.insert(c.reason);
        texts.insert(to_string(TransferOutcome{c.reason}));
    }
    EXPECT_EQ(texts.size(), reasons.size());
}

// A file written to while it is sent fails as changed, and the server never
// gets a whole body: the bytes sent need not be the bytes the scan cleared.
// A write whose time was put back still changes the file's change time, as
// does an unlink or a rename, which cannot be told from it.
TEST_F(UploadFileTest, AFileThatChangesWhileSentFailsAndNeverCompletesItsBody) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        FileOutcome outcome;
    };
    const std::vector<Case> cases{
        {"truncated", [](const std::string& path) { fs::resize_file(path, 15000); },
         FileOutcome::ChangedWhileSent},
        {"grown",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << Pattern(20000);
         },
         FileOutcome::ChangedWhileSent},
        // Of the same size: only the time of the write tells.
        {"rewritten",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(50000, 'Z');
         },
         FileOutcome::ChangedWhileSent},
        {"rewritten, its write time put back",
         [](const std::string& path) {
             const auto written = fs::last_write_time(path);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(50000, 'Z');
             fs::last_write_time(path, written);
         },
         FileOutcome::ChangedWhileSent},
#ifndef _WIN32
        {"unlinked", [](const std::string& path) { fs::remove(path); },
         FileOutcome::ChangedWhileSent},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        const std::string path = m_dir.write(std::string(c.name) + ".jpg", Pattern(50000));
        // Written well before the run, as a picture on disk is, so that a
        // write now is seen even where the clock is coarse.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        RecordingView view;
        view.onPosition = [&](int position) {
            if (position == 1) {
                c.change(path);
            }
        };
        EXPECT_EQ(TransferFile(view, server.uploadEndpoint(), "ann", "secret", path, m_abort,
                               ShortTimeouts)
                      .kind,
                  c.outcome);
        EXPECT_TRUE(view.messages().empty());
        EXPECT_TRUE(server.waitForConnections(1, 2s));
        EXPECT_TRUE(server.waitUntilIdle(2s));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].find("name=\"upload\"") != std::string::npos,
                  c.outcome == FileOutcome::Accepted);
    }
}

TEST(UploadFileTimeouts, ConnectionsThatGoNowhereGiveUp) {
    test::TempDir dir;
    const std::string path = dir.write("a.jpg", "x");
    std::atomic<bool> abort{false};
    RecordingView view;
    {
        // An empty label: glibc's resolver refuses the name itself and asks no
        // server (strace shows no socket but the absent nscd's). Elsewhere a
        // stand-in refuses it, so no test sends a query.
#ifndef __GLIBC__
        platform::SetNameLookupForTesting(
            [](const std::string&) -> platform::LookupAnswer { return {}; });
#endif
        EXPECT_EQ(
            TransferFile(view, Endpoint("bad..host:80"), "u", "p", path, abort, ShortTimeouts).kind,
            FileOutcome::NoConnection);
        platform::SetNameLookupForTesting(nullptr);
    }
    {
        // Never replying: the reply time-out ends the wait, and the picture
        // that went out whole may be in the account.
        LoopbackServer server(Behaviour{.action = Behaviour::Action::NeverReply});
        EXPECT_EQ(TransferFile(view, server.uploadEndpoint(), "u", "p", path, abort,
                               TransferTimeouts{2s, 2s, 300ms})
                      .kind,
                  FileOutcome::MayHaveBeenStored);
    }
}

// A resolver that never answers: the look-up counts against the connect
// budget and gives way to an abort as the connection does.
class SilentResolver {
public:
    SilentResolver() { platform::SetNameLookupForTesting(&Hang); }
    ~SilentResolver() {
        platform::SetNameLookupForTesting(nullptr);
        {
            const std::lock_guard lock(s_mutex);
            s_released = true;
        }
        s_release.notify_all();
    }
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    // How many look-ups have been asked so far; each of them hangs.
    static int asked() {
        const std::lock_guard lock(s_mutex);
        return s_asked;
    }
    // True once more than `count` look-ups have been asked.
    static bool waitUntilAskedMoreThan(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(s_mutex);
        return s_release.wait_for(lock, timeout, [count] { return s_asked > count; });
    }

private:
    static platform::LookupAnswer Hang(const std::string&) {
        std::unique_lock lock(s_mutex);
        ++s_asked;
        s_release.notify_all();
        s_release.wait(lock, [] { return s_released; });
        return {};
    }
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_release;
    static inline bool s_released = false;
    static inline int s_asked = 0;
};

TEST(UploadFileTimeouts, ANameLookUpThatNeverAnswersGivesWay) {
    test::TempDir dir;
    const std::string path = dir.write("a.jpg", "x");
    const SilentResolver resolver;
    const UploadEndpoint endpoint = Endpoint("upload.test:80");
    RecordingView view;
    {
        std::atomic<bool> abort{false};
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(
            TransferFile(view, endpoint, "u", "p", path, abort, TransferTimeouts{300ms, 2s, 2s})
                .kind,
            FileOutcome::TimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    {
        std::atomic<bool> abort{false};
        // Cancel comes while this transfer's look-up hangs.
        const int before = SilentResolver::asked();
        std::thread canceller([&] {
            EXPECT_TRUE(SilentResolver::waitUntilAskedMoreThan(before, 10s));
            abort = true;
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(
            TransferFile(view, endpoint, "u", "p", path, abort, TransferTimeouts{30s, 2s, 2s}).kind,
            FileOutcome::CancelledWhileSending);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        canceller.join();
    }
    EXPECT_TRUE(view.events().empty());
}

// True once bytes of the file itself, past its part's head, have reached the server.
bool FileBytesArrived(const std::vector<std::string>& requests) {
    if (requests.empty()) {
        return false;
    }
    const std::string& request = requests.front();
    const auto part = request.find("filename=");
    const auto body = part == std::string::npos ? part : request.find("\r\n\r\n", part);
    return body != std::string::npos && request.size() > body + 4;
}

// A Cancel while a send is blocked on a server that stopped reading takes effect promptly.
TEST(UploadFileTimeouts, CancelReachesABlockedSend) {
    test::TempDir dir;
    const std::size_t size = std::size_t{32} << 20;
    const std::string path = dir.write("big.jpg", std::string(size, 'x'));
    LoopbackServer server(Behaviour{.action = Behaviour::Action::NeverReply,
                                    .readDelay = std::chrono::milliseconds(1000),
                                    .receiveBuffer = 4096});
    std::atomic<bool> abort{false};
    RecordingView view;
    // The whole file is one piece, far more than the connection holds: once
    // its first bytes are in, its send cannot end but by the Cancel.
    TransferOptions options{TransferTimeouts{5s, 60s, 60s}};
    options.pieceSize = size;
    std::thread canceller([&] {
        EXPECT_TRUE(server.waitForRequests(FileBytesArrived, 10s));
        abort = true;
    });
    EXPECT_EQ(TransferFile(view, server.uploadEndpoint(), "u", "p", path, abort, options).kind,
              FileOutcome::CancelledWhileSending);
    canceller.join();
}

// A server that stops reading to answer, and holds the connection open,
// is heard while the send waits for room: not at the end of the stall.
TEST(UploadFileTimeouts, AnAnswerWhileTheSendIsBlockedIsHeardAtOnce) {
    test::TempDir dir;
    const std::size_t size = std::size_t{32} << 20;
    const std::string path = dir.write("big.jpg", std::string(size, 'x'));
    const std::pair<std::string, TransferOutcome> answers[] = {
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nTGERROR",
         {FileOutcome::LoginRejected, 403}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nTGERROR PROCESS",
         {FileOutcome::ProcessingError, 200}},
        {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n",
         {FileOutcome::HttpError, 413}},
        {"SSH-2.0-OpenSSH_9.2\r\n", {FileOutcome::BadReply}},
    };
    for (const auto& [answer, outcome] : answers) {
        Behaviour behaviour = test::Acting(Behaviour::Action::AnswerEarly, std::size_t{16} * 1024);
        behaviour.reply = answer;
        behaviour.readsNoMore = true;
        behaviour.receiveBuffer = 4096;
        LoopbackServer server(behaviour);
        std::atomic<bool> abort{false};
        RecordingView view;
        // One piece, far more than the connection holds: no look between
        // pieces comes before the send blocks.
        TransferOptions options{TransferTimeouts{5s, 60s, 60s}};
        options.pieceSize = size;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TransferFile(view, server.uploadEndpoint(), "u", "p", path, abort, options),
                  outcome)
            << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << answer;
    }
}

} // namespace
} // namespace trelvo

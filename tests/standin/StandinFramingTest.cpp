// How the stand-in frames requests on one connection: a head that could be
// framed in more than one way ends the connection with a refusal before
// anything after it is served, and requests sent back to back in arbitrary
// pieces are each framed, served and answered in turn.

#include "tests/standin/RawClient.h"
#include "tests/support/RunningStandin.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>
#include <vector>

namespace trelvo::standin {
namespace {

using namespace std::chrono_literals;
using test::Hang;
using test::RawClient;
using test::RunningStandin;
using test::StatusOfReply;

std::string Form(const std::string& name, const std::string& bytes) {
    return test::UploadForm("ann", "ann's password", name, bytes);
}

constexpr std::string_view UploadHead =
    "POST /quickuploaddesktop.php HTTP/1.1\r\nHost: localhost\r\n"
    "Content-Type: multipart/form-data; boundary=KKT\r\n";

// A whole upload of `name`, its body announced by length; the connection stays open.
std::string Upload(const std::string& name, const std::string& bytes = "picture") {
    const std::string body = Form(name, bytes);
    return std::string(UploadHead) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string ChunkOf(std::string_view bytes, std::string_view extension = {}) {
    char size[32];
    static_cast<void>(std::snprintf(size, sizeof size, "%zX", bytes.size()));
    return std::string(size) + std::string(extension) + "\r\n" + std::string(bytes) + "\r\n";
}

// The same upload in chunks that end at each awkward place of the form: just
// after the "\r", the "\r\n" or the "\r\n-" that start a part's delimiter.
std::string ChunkedUpload(const std::string& name, const std::string& bytes) {
    const std::string body = Form(name, bytes);
    std::string chunks;
    std::size_t from = 0;
    std::size_t cut = 1;
    for (auto at = body.find("\r\n--", 1); at != std::string::npos;
         at = body.find("\r\n--", at + 1)) {
        chunks += ChunkOf(std::string_view(body).substr(from, at + cut - from),
                          cut == 2 ? ";name=value" : "");
        from = at + cut;
        cut = cut % 3 + 1;
    }
    chunks += ChunkOf(std::string_view(body).substr(from)) + "0\r\nX-Trailer: dropped\r\n\r\n";
    return std::string(UploadHead) + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

// The replies in `bytes`, each a head and the body its length announces.
std::vector<std::pair<int, std::string>> Replies(std::string_view bytes) {
    std::vector<std::pair<int, std::string>> replies;
    while (!bytes.empty()) {
        const auto headEnd = bytes.find("\r\n\r\n");
        const auto lengthAt = bytes.find("Content-Length: ");
        if (headEnd == std::string_view::npos || lengthAt > headEnd) {
            replies.emplace_back(StatusOfReply(std::string(bytes)), "<unframed>");
            break;
        }
        const auto length = std::stoul(std::string(bytes.substr(lengthAt + 16, 20)));
        replies.emplace_back(StatusOfReply(std::string(bytes.substr(0, headEnd))),
                             std::string(bytes.substr(headEnd + 4, length)));
        bytes.remove_prefix(std::min(bytes.size(), headEnd + 4 + length));
    }
    return replies;
}

void QuickTimeouts(StandinSettings& settings) {
    settings.keepAliveTimeout = 1s;
    settings.connections.headTimeout = 1s;
    settings.connections.readTimeout = 1s;
}

TEST(StandinFramingTest, RefusesEveryAmbiguousFramingAndServesNothingAfterIt) {
    RunningStandin server(QuickTimeouts);
    server.addAccount("ann", "ann's password");
    // The upload a smuggler hides where a lax reading finds the next request.
    const std::string hidden = Upload("hidden.png");
    const std::string head(UploadHead);
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        // Replies before the refusal: the requests that were framed well.
        std::size_t servedFirst = 0;
        bool refused = true;
    };
    const Case cases[] = {
        {"a length and chunks",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
        {"chunks and a length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden},
        {"two different lengths",
         head + "Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello" + hidden},
        {"two lengths in one list", head + "Content-Length: 0, 5\r\n\r\nhello" + hidden},
        {"one length twice in a list", head + "Content-Length: 5, 5\r\n\r\nhello" + hidden},
        {"one length in two headers",
         head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + hidden},
        {"a coding other than chunked", head + "Transfer-Encoding: gzip\r\n\r\n" + hidden},
        {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + hidden},
        {"chunked twice",
         head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             hidden},
        {"an empty coding", head + "Transfer-Encoding: \r\n\r\n" + hidden},
        {"chunks in HTTP/1.0",
         "POST /quickuploaddesktop.php HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             hidden},
        {"a folded length", head + "Content-Length: 0\r\n 5\r\n\r\nhello" + hidden},
        {"a folded line elsewhere",
         head + "X-Note: one\r\n\ttwo\r\nContent-Length: 0\r\n\r\n" + hidden},
        {"a space before the colon", head + "Content-Length : 5\r\n\r\nhello" + hidden},
        {"a bare line feed in the head",
         head + "X-Note: a\nContent-Length: 5\r\nContent-Length: 0\r\n\r\n" + hidden},
        {"a bare carriage return", head + "X-Note: a\rContent-Length: 5\r\n\r\nhello" + hidden},
        {"a line without a colon", head + "Content-Length 5\r\n\r\nhello" + hidden},
        {"a chunk size that is no hex", chunked + "zz\r\nhello\r\n0\r\n\r\n" + hidden},
        {"an empty chunk size", chunked + "\r\nhello\r\n0\r\n\r\n" + hidden},
        {"a negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n" + hidden},
        {"a chunk size in C notation", chunked + "0x5\r\nhello\r\n0\r\n\r\n" + hidden},
        {"a space before the chunk size", chunked + " 5\r\nhello\r\n0\r\n\r\n" + hidden},
        {"a chunk size past 64 bits", chunked + "10000000000000005\r\nhello\r\n0\r\n\r\n" + hidden},
        {"a chunk size line without its LF", chunked + "5\rhello\r\n0\r\n\r\n" + hidden},
        {"chunk data longer than its size", chunked + "5\r\nhello!\r\n0\r\n\r\n" + hidden},
        {"chunk data ended by a bare LF", chunked + "5\r\nhello\n0\r\n\r\n" + hidden},
        {"a last chunk without its blank line", chunked + "0\r\nX" + hidden},
        {"a control byte in a chunk extension", chunked + "5;a\x01\r\nhello\r\n0\r\n\r\n" + hidden},
        // The extra bytes start the next request, which is no request at all.
        {"a body longer than announced",
         "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello, and more" + hidden,
         1},
        // A body its route never reads ends the connection once the answer is out.
        {"a body left unread",
         "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello" + hidden, 1, false},
        {"a request line without a version", "GET /\r\nHost: localhost\r\n\r\n" + hidden},
        {"a request line with one space", "GET HTTP/1.1\r\nHost: localhost\r\n\r\n" + hidden},
        {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: localhost\r\n\r\n" + hidden},
        {"two spaces before the version", "GET /  HTTP/1.1\r\nHost: localhost\r\n\r\n" + hidden},
        {"a space before the method", " GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + hidden},
        {"a space after the version", "GET / HTTP/1.1 \r\nHost: localhost\r\n\r\n" + hidden},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        // Well framed, and answered only if the bytes before it were taken for requests.
        client.send(c.request + Upload("second.png"));
        const auto reply = client.readUntilClosed(Hang);
        ASSERT_TRUE(reply) << c.what << ": the connection was not closed";
        const auto replies = Replies(*reply);
        ASSERT_EQ(replies.size(), c.servedFirst + (c.refused ? 1 : 0)) << c.what << "\n" << *reply;
        for (std::size_t i = 0; i < c.servedFirst; ++i) {
            EXPECT_NE(replies[i].first, 400) << c.what;
        }
        if (c.refused) {
            EXPECT_EQ(replies.back().first, 400) << c.what << "\n" << *reply;
            const auto lastHead = reply->rfind("HTTP/1.1 ");
            EXPECT_NE(reply->find("\r\nConnection: close\r\n", lastHead), std::string::npos)
                << c.what;
        }
        EXPECT_TRUE(server.files("ann").empty()) << c.what;
    }
}

// A connection ended with bytes of the client's still unread is reset, and a
// reset throws away whatever of the answer was still on its way.
TEST(StandinFramingTest, EndsAConnectionWithBytesLeftUnreadWithoutLosingTheAnswer) {
    RunningStandin server([](StandinSettings& settings) {
        QuickTimeouts(settings);
        settings.connections.maxRequestsPerConnection = 2;
    });
    server.addAccount("ann", "ann's password");
    // Larger than the socket buffers, so that much of it is still on its way when the service
    // closes.
    std::string picture(std::size_t{8} * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<char>(i * 7 % 251);
    }
    std::filesystem::create_directories(server.store() / "ann");
    std::ofstream(server.store() / "ann" / "big.png", std::ios::binary) << picture;
    const std::string fetch = "GET /files/ann/big.png HTTP/1.1\r\nHost: localhost\r\n";
    // Well within what a route that reads nothing may be sent, and more than one read takes.
    const std::string unread(60000, 'u');
    const std::string next = Upload("after.png", unread);
    struct Case {
        const char* what;
        std::string request;
        std::size_t replies;
    };
    const Case cases[] = {
        {"a body its route never reads",
         fetch + "Content-Length: " + std::to_string(unread.size()) + "\r\n\r\n" + unread, 1},
        {"a request after one that asked to close", fetch + "Connection: close\r\n\r\n" + next, 1},
        {"a request past the last a connection serves",
         "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + fetch + "\r\n" + next, 2},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request)) << c.what;
        const auto reply = client.readUntilClosed(Hang);
        ASSERT_TRUE(reply) << c.what << ": the connection was not closed";
        EXPECT_FALSE(client.wasReset()) << c.what;
        const auto replies = Replies(*reply);
        ASSERT_EQ(replies.size(), c.replies) << c.what;
        EXPECT_EQ(replies.back().first, 200) << c.what;
        EXPECT_TRUE(replies.back().second == picture)
            << c.what << ": " << replies.back().second.size() << " of " << picture.size()
            << " bytes";
        EXPECT_EQ(server.files("ann"), std::vector<std::string>{"big.png"}) << c.what;
    }
}

TEST(StandinFramingTest, FramesUploadsSentBackToBackInAwkwardPiecesInTurn) {
    RunningStandin server;
    server.addAccount("ann", "ann's password");
    constexpr std::size_t Pictures = 30;
    std::string stream;
    std::vector<std::size_t> cuts;
    std::vector<std::string> names;
    std::vector<std::string> pictures;
    for (std::size_t i = 0; i < Pictures; ++i) {
        const std::string name = "p" + std::to_string(100 + i) + ".png";
        // Bytes that look like the start of a delimiter, also where a piece ends.
        const std::string bytes =
            "picture " + std::to_string(i) + "\r\n-\r\n--K\r" + std::string(i * 300, 'x') + "\r\n-";
        const std::string upload = i % 2 == 0 ? Upload(name, bytes) : ChunkedUpload(name, bytes);
        const std::size_t at = stream.size();
        const std::size_t headEnd = upload.find("\r\n\r\n") + 4;
        // Inside the request line, inside a header, between CR and LF, just after the head.
        for (const std::size_t cut :
             {std::size_t{3}, upload.find("Host") + 2, upload.find("\r\n") + 1, headEnd}) {
            cuts.push_back(at + cut);
        }
        // Inside every chunk size line, and inside the body at every delimiter.
        for (auto found = upload.find("\r\n", headEnd); found != std::string::npos;
             found = upload.find("\r\n", found + 1)) {
            cuts.push_back(at + found + 1);
            cuts.push_back(at + found + 3);
        }
        stream += upload;
        // Each stored picture asked for right after its upload: answered only in turn.
        const std::string fetch = "GET /files/ann/" + name + " HTTP/1.1\r\nHost: localhost\r\n" +
                                  (i + 1 == Pictures ? "Connection: close\r\n" : "") + "\r\n";
        cuts.push_back(stream.size() + 6);
        stream += fetch;
        names.push_back(name);
        pictures.push_back(bytes);
    }
    std::ranges::sort(cuts);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.push_back(stream.size());

    RawClient client(server.port());
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        if (cut <= from || cut > stream.size()) {
            continue;
        }
        ASSERT_TRUE(client.send(std::string_view(stream).substr(from, cut - from)));
        from = cut;
        // Gives the service a chance to read each piece on its own.
        std::this_thread::sleep_for(200us);
    }
    const auto reply = client.readUntilClosed(Hang);
    ASSERT_TRUE(reply) << "the connection was not closed";
    const auto replies = Replies(*reply);
    ASSERT_EQ(replies.size(), 2 * Pictures);
    for (std::size_t i = 0; i < Pictures; ++i) {
        EXPECT_EQ(replies[2 * i].first, 200) << names[i] << ": " << replies[2 * i].second;
        EXPECT_EQ(replies[2 * i + 1].first, 200) << names[i];
        EXPECT_EQ(replies[2 * i + 1].second, pictures[i]) << names[i];
    }
    EXPECT_EQ(server.files("ann"), names) << "each stored once";
}

} // namespace
} // namespace trelvo::standin

// How the stand-in's replies leave it. A reply sent as a head and then a body
// waits a round trip on a real link: Nagle's algorithm holds the body until
// the head is acknowledged, and the client delays that acknowledgement. So
// each reply is to go out in one send. A sequenced-packet socket keeps every
// send one record, which shows how a reply went out without any timing.

#include "tests/standin/RawClient.h"
#include "tests/support/RunningStandin.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace trelvo::standin {
namespace {

using namespace std::chrono_literals;
using test::Hang;
using test::RunningStandin;
using test::StatusOfReply;

// Small enough that every read of the service takes a record whole.
constexpr std::size_t RecordBytes = 1024;

void QuickTimeouts(StandinSettings& settings) {
    settings.keepAliveTimeout = 1s;
    settings.connections.headTimeout = 1s;
    settings.connections.readTimeout = 1s;
}

// One end of a connection whose other end the service serves on a thread.
class RecordClient {
public:
    explicit RecordClient(StandinService& service) {
        std::array<int, 2> ends{};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
            throw std::runtime_error("no sequenced-packet socket pair");
        }
        m_fd.reset(ends[0]);
        m_serving = std::thread(
            [&service, theirs = UniqueFd(ends[1])]() mutable { service.serve(std::move(theirs)); });
    }
    ~RecordClient() {
        m_fd.reset();
        m_serving.join();
    }
    RecordClient(const RecordClient&) = delete;
    RecordClient& operator=(const RecordClient&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t piece = std::min(bytes.size(), RecordBytes);
            if (::send(m_fd.get(), bytes.data(), piece, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(piece)) {
                return false;
            }
            bytes.remove_prefix(piece);
        }
        return true;
    }

    // The next record the service sent, or nothing when none came (or it closed).
    std::optional<std::string> record() {
        pollfd entry{m_fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(Hang).count())) <= 0) {
            return std::nullopt;
        }
        std::string bytes(std::size_t{4} << 20, '\0');
        const ssize_t got = ::recv(m_fd.get(), bytes.data(), bytes.size(), 0);
        if (got <= 0) {
            return std::nullopt;
        }
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }

private:
    UniqueFd m_fd;
    std::thread m_serving;
};

// The length a reply's head announces, or nothing when it has none.
std::optional<std::size_t> AnnouncedLength(std::string_view reply) {
    const auto headEnd = reply.find("\r\n\r\n");
    const auto at = reply.find("Content-Length: ");
    if (headEnd == std::string_view::npos || at == std::string_view::npos || at > headEnd) {
        return std::nullopt;
    }
    return std::stoul(std::string(reply.substr(at + 16, 20)));
}

std::size_t HeadLength(std::string_view reply) {
    return reply.find("\r\n\r\n") + 4;
}

std::string Upload(const std::string& password, const std::string& name, std::string_view extra) {
    const std::string body = test::UploadForm("ann", password, name, "picture bytes");
    return "POST /quickuploaddesktop.php HTTP/1.1\r\nHost: localhost\r\n"
           "Content-Type: multipart/form-data; boundary=KKT\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string Get(const std::string& path, std::string_view method = "GET") {
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(StandinReplySendTest, SendsEveryKindOfReplyInOneSendOnAKeptConnection) {
    RunningStandin server(QuickTimeouts);
    server.addAccount("ann", "ann's password");
    std::filesystem::create_directories(server.store() / "ann");
    std::ofstream(server.store() / "ann" / "small.png", std::ios::binary) << "small picture";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"an upload taken", Upload("ann's password", "taken.png", {}), 200},
        {"an upload with a wrong password", Upload("wrong", "refused.png", {}), 403},
        {"the gallery", Get("/"), 200},
        {"the account page", Get("/createaccount.php"), 200},
        {"a stored picture", Get("/files/ann/small.png"), 200},
        {"a picture that is not there", Get("/files/ann/none.png"), 404},
        {"a page that is not there", Get("/nowhere"), 404},
        {"a method no route takes", Get("/quickuploaddesktop.php", "PUT"), 404},
    };
    RecordClient client(server.service());
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.request)) << c.what;
        const auto reply = client.record();
        ASSERT_TRUE(reply) << c.what << ": no reply";
        EXPECT_EQ(StatusOfReply(*reply), c.status) << c.what << "\n" << *reply;
        const auto length = AnnouncedLength(*reply);
        ASSERT_TRUE(length) << c.what << "\n" << *reply;
        EXPECT_EQ(reply->size(), HeadLength(*reply) + *length)
            << c.what << ": the reply did not come in one send\n"
            << *reply;
    }
    EXPECT_EQ(server.files("ann"), (std::vector<std::string>{"small.png", "taken.png"}));
}

TEST(StandinReplySendTest, AnswersAContinueBeforeTheBodyAndTheUploadInOneSend) {
    RunningStandin server(QuickTimeouts);
    server.addAccount("ann", "ann's password");
    const std::string upload = Upload("ann's password", "later.png", "Expect: 100-continue\r\n");
    const auto bodyAt = upload.find("\r\n\r\n") + 4;
    RecordClient client(server.service());
    // Twice on one connection: a kept connection must not hold the second one back either.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send(std::string_view(upload).substr(0, bodyAt)));
        // Nothing of the body is sent until the service asks for it.
        EXPECT_EQ(client.record(), "HTTP/1.1 100 Continue\r\n\r\n") << "round " << round;
        ASSERT_TRUE(client.send(std::string_view(upload).substr(bodyAt)));
        const auto reply = client.record();
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_EQ(StatusOfReply(*reply), 200) << *reply;
        const auto length = AnnouncedLength(*reply);
        ASSERT_TRUE(length) << *reply;
        EXPECT_EQ(reply->size(), HeadLength(*reply) + *length) << *reply;
    }
    EXPECT_EQ(server.files("ann").size(), 2U);
}

// Too long to hold whole, a stored file goes out in pieces; its head goes with
// the first of them rather than alone.
TEST(StandinReplySendTest, SendsALargeFileWithItsHeadAndWhole) {
    RunningStandin server(QuickTimeouts);
    std::string picture(std::size_t{3} * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<char>(i * 7 % 251);
    }
    std::filesystem::create_directories(server.store() / "ann");
    std::ofstream(server.store() / "ann" / "large.png", std::ios::binary) << picture;
    RecordClient client(server.service());
    ASSERT_TRUE(client.send(Get("/files/ann/large.png")));
    auto reply = client.record();
    ASSERT_TRUE(reply);
    EXPECT_EQ(StatusOfReply(*reply), 200);
    const auto length = AnnouncedLength(*reply);
    ASSERT_EQ(length, picture.size());
    EXPECT_GT(reply->size(), HeadLength(*reply)) << "the head went out alone";
    while (reply->size() < HeadLength(*reply) + *length) {
        const auto more = client.record();
        ASSERT_TRUE(more) << reply->size() << " bytes came";
        *reply += *more;
    }
    EXPECT_TRUE(reply->substr(HeadLength(*reply)) == picture);
}

// Refusals have a send of their own; they must go out whole as well.
TEST(StandinReplySendTest, SendsARefusalInOneSend) {
    RunningStandin server(QuickTimeouts);
    const std::string refused[] = {
        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "POST /quickuploaddesktop.php HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
    };
    for (const auto& request : refused) {
        RecordClient client(server.service());
        ASSERT_TRUE(client.send(request));
        const auto reply = client.record();
        ASSERT_TRUE(reply) << request;
        const auto length = AnnouncedLength(*reply);
        ASSERT_TRUE(length) << *reply;
        EXPECT_EQ(reply->size(), HeadLength(*reply) + *length) << *reply;
    }
}

// On a real connection the last short piece of a long reply need not wait for
// the acknowledgement of the one before it.
TEST(StandinReplySendTest, SetsNoDelayOnEachConnection) {
    RunningStandin server(QuickTimeouts);
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_TRUE(listener);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    test::RawClient client(ntohs(address.sin_port));
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    // The same socket under a second descriptor, to look at once the service has it.
    const UniqueFd watched(::dup(accepted.get()));
    std::thread serving([&server, &accepted] { server.service().serve(std::move(accepted)); });
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    const auto reply = client.readUntilClosed(Hang);
    serving.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(StatusOfReply(*reply), 200);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(watched.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

} // namespace
} // namespace trelvo::standin

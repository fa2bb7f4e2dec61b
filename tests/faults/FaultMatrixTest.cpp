// The whole upload run against whatever the network, the server and the files
// throw at it: each row says how the run must end, what the user is shown,
// and what the server may hold. No file the server got cut or altered may be
// reported as accepted, and no descriptor or thread may outlive the run.

#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingView.h"
#include "upload/UploadHost.h"
#include "upload/UploadRequest.h"
#include "upload/UploadWorker.h"
#include "upload/platform/UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using test::Acting;
using test::Behaviour;
using test::Replying;
namespace fs = std::filesystem;

const std::string Complete{CompleteMessage};
const std::string LoginRejected{LoginRejectedMessage};
const std::string ProcessingError{ProcessingErrorMessage};
const std::string Http200 = "HTTP/1.1 200 OK\r\n";

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return bytes;
}

std::size_t ThreadCount() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// One connection's bytes as the server holds them.
struct Received {
    std::uint64_t contentLength = 0;
    std::uint64_t bodyBytes = 0;
    std::optional<std::string> file; // the file part, when the body is the whole form

    bool whole() const { return file.has_value(); }
    bool cut() const { return bodyBytes < contentLength; }
};

Received Parse(const std::string& request) {
    Received received;
    const auto headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return received;
    }
    const std::string_view head(request.data(), headEnd);
    const std::string_view body = std::string_view(request).substr(headEnd + 4);
    received.bodyBytes = body.size();
    const auto lengthAt = head.find("\r\nContent-Length: ");
    const auto boundaryAt = head.find("; boundary=");
    if (lengthAt == std::string_view::npos || boundaryAt == std::string_view::npos) {
        return received;
    }
    const auto digits = head.substr(lengthAt + 18);
    std::from_chars(digits.data(), digits.data() + digits.size(), received.contentLength);
    const auto boundary =
        std::string(head.substr(boundaryAt + 11, head.find("\r\n", boundaryAt) - boundaryAt - 11));
    if (body.size() != received.contentLength) {
        return received;
    }
    // A strict multipart reading: the third part is the file.
    const std::string delimiter = "\r\n--" + boundary;
    const std::string framed = "\r\n" + std::string(body);
    std::vector<std::string> parts;
    std::size_t at = framed.find(delimiter);
    while (at != std::string::npos) {
        const auto start = at + delimiter.size();
        const auto next = framed.find(delimiter, start);
        if (next == std::string::npos) {
            if (framed.substr(start) != "--\r\n\r\n") {
                return received;
            }
            break;
        }
        const auto part = framed.substr(start, next - start);
        parts.push_back(part.substr(part.find("\r\n\r\n") + 4));
        at = next;
    }
    if (parts.size() == 4 && parts[3] == "upload\r\n") {
        received.file = parts[2];
    }
    return received;
}

// The files of one row, each with the bytes it held when it was listed.
struct Files {
    test::TempDir dir;
    std::vector<fs::path> paths;
    std::vector<std::string> contents;
    std::function<void(int)> onPosition;
    bool dropPrivileges = false;

    fs::path add(const std::string& name, const std::string& bytes) {
        paths.emplace_back(dir.write(name, bytes));
        contents.push_back(bytes);
        return paths.back();
    }
    fs::path addMissing(const std::string& name) {
        paths.emplace_back(dir.path() + "/" + name);
        contents.emplace_back();
        return paths.back();
    }
};

// Changes a file once, at the first progress step that reaches `position`.
std::function<void(int)> AtPosition(int position, const std::function<void()>& change) {
    auto done = std::make_shared<bool>(false);
    return [=](int now) {
        if (!*done && now >= position) {
            *done = true;
            change();
        }
    };
}

void Append(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

enum class Where { Loopback, Refused, Unresolvable, NoPort };
enum class Last { None, Whole, Cut }; // what the server holds of the last connection

struct FaultRow {
    const char* name;
    std::function<void(Files&)> files;
    RunEnd end;
    std::vector<std::string> messages;
    std::size_t connections;
    Last last;
    TransferOutcome outcome; // of the last file the run went to
    Behaviour behaviour = {};
    Where where = Where::Loopback;
    TransferTimeouts timeouts = {2s, 2s, 2s};
};

void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}

// A framed reply on a connection the server keeps open, followed a while
// later by an error marker: only a client that stops at the reply's own end
// (and does not wait for the server to close) sees the file accepted.
Behaviour KeptAlive(const std::string& reply) {
    Behaviour behaviour;
    behaviour.reply = reply + "TGERROR";
    behaviour.replyPiece = reply.size();
    behaviour.pieceDelay = 300ms;
    behaviour.keepAlive = true;
    return behaviour;
}

Behaviour ResettingAfter(std::size_t bytes) {
    Behaviour behaviour;
    behaviour.action = Behaviour::Action::ResetEarly;
    behaviour.resetAfterBytes = bytes;
    behaviour.receiveBuffer = 16 * 1024;
    return behaviour;
}

Behaviour SlowReader() {
    Behaviour behaviour;
    behaviour.readDelay = 1ms;
    behaviour.receiveBuffer = 8 * 1024;
    return behaviour;
}

Behaviour SplitReply(std::string reply, std::size_t piece) {
    Behaviour behaviour;
    behaviour.reply = std::move(reply);
    behaviour.replyPiece = piece;
    behaviour.pieceDelay = 2ms;
    return behaviour;
}

// An answer while the file is still going out, then the close: the server
// has stopped reading, so the rest of the file never arrives.
Behaviour AnsweringEarly(std::string reply) {
    Behaviour behaviour;
    behaviour.action = Behaviour::Action::AnswerEarly;
    behaviour.reply = std::move(reply);
    behaviour.resetAfterBytes = std::size_t{64} * 1024;
    behaviour.receiveBuffer = 16 * 1024;
    return behaviour;
}

Behaviour ResetAfterReplying(std::string reply) {
    Behaviour behaviour;
    behaviour.reply = std::move(reply);
    behaviour.resetAfterReply = true;
    return behaviour;
}

void LargeFile(Files& f) {
    f.add("large.png", Pattern(std::size_t{8} << 20));
}

void OneFile(Files& f) {
    f.add("Photo.JPG", Pattern(30000));
}

// A head far larger than any this service sends: its status still decides.
std::string HugeHead(int status) {
    return "HTTP/1.1 " + std::to_string(status) +
           " No\r\nX-Pad: " + std::string(std::size_t{70} * 1024, 'p') +
           "\r\nContent-Length: 0\r\n\r\n";
}

// A framed reply whose bytes go on after its end, in the same read.
Behaviour TrailingMarker(const std::string& reply) {
    Behaviour behaviour;
    behaviour.reply = reply + "TGERROR PROCESS";
    return behaviour;
}

// A whole reply dripped out over seconds, each piece well within the time-out.
Behaviour Dripping() {
    Behaviour behaviour;
    behaviour.reply = Http200 + "Content-Length: 400\r\n\r\n" + std::string(400, '.');
    behaviour.replyPiece = 20;
    behaviour.pieceDelay = 100ms;
    return behaviour;
}

using O = FileOutcome;

const FaultRow Rows[] = {
    {"ConnectionRefused",
     OneFile,
     RunEnd::Failed,
     {},
     0,
     Last::None,
     {O::NoConnection},
     {},
     Where::Refused},
    {"NameDoesNotResolve",
     OneFile,
     RunEnd::Failed,
     {},
     0,
     Last::None,
     {O::NoConnection},
     {},
     Where::Unresolvable},
    // Never the real service in place of a setting that names no server.
    {"ServerSettingWithoutPort",
     OneFile,
     RunEnd::Failed,
     {},
     0,
     Last::None,
     {O::NoConnection},
     {},
     Where::NoPort},
    {"ResetDuringTheBody",
     [](Files& f) { f.add("big.png", Pattern(4 << 20)); },
     RunEnd::Failed,
     {},
     1,
     Last::Cut,
     {O::CutShort},
     ResettingAfter(std::size_t{64} * 1024)},
    // The server answers before it has the whole file, and closes: its answer,
    // not the broken connection, says why the file was not stored.
    {"TooLargeAnsweredEarly",
     LargeFile,
     RunEnd::Failed,
     {},
     1,
     Last::Cut,
     {O::HttpError, 413},
     AnsweringEarly("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n")},
    {"LoginRejectedEarly",
     LargeFile,
     RunEnd::Failed,
     {LoginRejected},
     1,
     Last::Cut,
     {O::LoginRejected, 403},
     AnsweringEarly("HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nTGERROR")},
    {"LoginRejectedEarlyWithoutLength",
     LargeFile,
     RunEnd::Failed,
     {LoginRejected},
     1,
     Last::Cut,
     {O::LoginRejected, 403},
     AnsweringEarly("HTTP/1.1 403 Forbidden\r\n\r\n<p>TGERROR</p>")},
    // A success for a file the server never had whole is none.
    {"SuccessBeforeTheFileWasWhole",
     LargeFile,
     RunEnd::Failed,
     {},
     1,
     Last::Cut,
     {O::AnsweredEarly, 200},
     AnsweringEarly(Http200 + "Content-Length: 2\r\n\r\nOK")},
    // A page without a length ends only with a clean close; a reset may have
    // thrown its end away.
    {"ResetAfterAPageWithoutALength",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored, 200},
     ResetAfterReplying(Http200 + "\r\n<p>stored</p>")},
    {"ResetAfterAMarkerPageWithoutALength",
     OneFile,
     RunEnd::Failed,
     {LoginRejected},
     1,
     Last::Whole,
     {O::LoginRejected, 200},
     ResetAfterReplying(Http200 + "\r\n<p>TGERROR</p>")},
    {"ResetAfterTheRequest",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored},
     Acting(Behaviour::Action::Reset)},
    {"SilentClose",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored},
     Acting(Behaviour::Action::CloseSilently)},
    {"NeverReplies",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored},
     Acting(Behaviour::Action::NeverReply),
     Where::Loopback,
     {2s, 2s, 300ms}},
    // Each piece comes well within the reply time-out, the whole reply does not.
    {"ReplyDrippedOut",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored, 200},
     Dripping(),
     Where::Loopback,
     {2s, 2s, 500ms}},
    {"SlowReader",
     [](Files& f) { f.add("slow.bmp", Pattern(std::size_t{256} * 1024)); },
     RunEnd::Completed,
     {Complete},
     1,
     Last::Whole,
     {O::Accepted, 200},
     SlowReader()},
    {"KeepAliveWithContentLength",
     [](Files& f) {
         f.add("a.jpg", Pattern(5000));
         f.add("b.jpg", Pattern(7000));
     },
     RunEnd::Completed,
     {Complete},
     2,
     Last::Whole,
     {O::Accepted, 200},
     KeptAlive(Http200 + "Content-Length: 2\r\n\r\nOK")},
    {"KeepAliveChunked",
     [](Files& f) {
         f.add("a.jpg", Pattern(5000));
         f.add("b.jpg", Pattern(7000));
     },
     RunEnd::Completed,
     {Complete},
     2,
     Last::Whole,
     {O::Accepted, 200},
     KeptAlive(Http200 + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n")},
    // Bytes after the reply's end are not part of it, even in the same read.
    {"MarkerAfterTheReplyInTheSameRead",
     OneFile,
     RunEnd::Completed,
     {Complete},
     1,
     Last::Whole,
     {O::Accepted, 200},
     TrailingMarker(Http200 + "Content-Length: 2\r\n\r\nOK")},
    {"SplitReply",
     OneFile,
     RunEnd::Failed,
     {ProcessingError},
     1,
     Last::Whole,
     {O::ProcessingError, 200},
     SplitReply(Http200 + "Content-Length: 16\r\n\r\nPROCESS TGERROR.", 3)},
    {"BadLogin",
     OneFile,
     RunEnd::Failed,
     {LoginRejected},
     1,
     Last::Whole,
     {O::LoginRejected, 200},
     Replying(Http200 + "Content-Length: 7\r\n\r\nTGERROR")},
    {"ProcessingError",
     OneFile,
     RunEnd::Failed,
     {ProcessingError},
     1,
     Last::Whole,
     {O::ProcessingError, 200},
     Replying(Http200 + "Content-Length: 15\r\n\r\nTGERROR PROCESS")},
    // The reply breaks off before its body is whole: what it would have said
    // is unknown, so the file is not taken as accepted, nor as refused.
    {"ReplyCutShort",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored, 200},
     Replying(Http200 + "Content-Length: 100\r\n\r\n<p>Upload")},
    // Every other way an answer to a whole request can stop short: in a
    // chunk, in its head, or after an interim answer only. Each leaves the
    // picture perhaps stored, and none is sent again.
    {"ChunkedReplyCutShort",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored, 200},
     Replying(Http200 + "Transfer-Encoding: chunked\r\n\r\n20\r\n<p>Upl")},
    {"ReplyHeadCutShort",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored, 200},
     Replying(Http200 + "Content-Ty")},
    {"OnlyAnInterimReply",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::MayHaveBeenStored, 100},
     Replying("HTTP/1.1 100 Continue\r\n\r\n")},
    {"ServerErrorWithoutMarker",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::HttpError, 500},
     Replying("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")},
    {"ForbiddenWithAHugeHead",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::HttpError, 403},
     Replying(HugeHead(403))},
    // A portal's login page or a moved service: the picture went nowhere.
    {"RedirectWithoutMarker",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::Redirect, 302},
     Replying("HTTP/1.1 302 Found\r\nLocation: http://portal.example/login\r\n"
              "Content-Length: 0\r\n\r\n")},
    {"SwitchingProtocols",
     OneFile,
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::Redirect, 101},
     Replying("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n")},
    {"UnreadableFile",
     [](Files& f) {
         fs::permissions(f.add("locked.jpg", "secret"), fs::perms::none);
         fs::permissions(f.dir.path(),
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
         f.dropPrivileges = true;
     },
     RunEnd::Failed,
     {},
     0,
     Last::None,
     {O::NoPermission}},
    {"VanishesBeforeItsTurn",
     [](Files& f) {
         f.add("first.jpg", Pattern(30000));
         const auto second = f.add("second.jpg", Pattern(30000));
         f.onPosition = AtPosition(2, [second] { fs::remove(second); });
     },
     RunEnd::Failed,
     {},
     1,
     Last::Whole,
     {O::FileNotFound}},
    {"VanishesWhileSent",
     [](Files& f) {
         // The open file keeps its bytes, but its change time moves as it
         // would for a rewrite whose write time was put back, and the two
         // cannot be told apart: the request is never completed.
         const auto path = f.add("gone.jpg", Pattern(100000));
         f.onPosition = AtPosition(3, [path] { fs::remove(path); });
     },
     RunEnd::Failed,
     {},
     1,
     Last::Cut,
     {O::ChangedWhileSent}},
    {"ShrinksWhileSent",
     [](Files& f) {
         const auto path = f.add("shrinks.jpg", Pattern(100000));
         f.onPosition = AtPosition(3, [path] { fs::resize_file(path, 25000); });
     },
     RunEnd::Failed,
     {},
     1,
     Last::Cut,
     {O::ChangedWhileSent}},
    {"GrowsWhileSent",
     [](Files& f) {
         const auto path = f.add("grows.jpg", Pattern(100000));
         f.onPosition = AtPosition(3, [path] { Append(path, Pattern(20000)); });
     },
     RunEnd::Failed,
     {},
     1,
     Last::Cut,
     {O::ChangedWhileSent}},
    // Rewritten whole at the same size: only the time of the last write tells.
    {"RewrittenWhileSent",
     [](Files& f) {
         const auto path = f.add("rewritten.jpg", Pattern(100000));
         fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
         f.onPosition = AtPosition(3, [path] {
             std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(100000, 'Z');
         });
     },
     RunEnd::Failed,
     {},
     1,
     Last::Cut,
     {O::ChangedWhileSent}},
    {"EmptyFile",
     [](Files& f) { f.add("empty.png", ""); },
     RunEnd::Completed,
     {Complete},
     1,
     Last::Whole,
     {O::Accepted, 200}},
    {"DirectoryGivenAsFile",
     [](Files& f) {
         fs::create_directory(f.dir.path() + "/album.jpg");
         f.addMissing("album.jpg");
     },
     RunEnd::Failed,
     {},
     0,
     Last::None,
     {O::FileIsFolder}},
    {"ArgumentNamingNothing",
     [](Files& f) { f.addMissing("nothing.jpg"); },
     RunEnd::Failed,
     {},
     0,
     Last::None,
     {O::FileNotFound}},
};

// A port that refuses: bound, so nobody else takes it, but not listening.
class RefusingPort {
public:
    RefusingPort()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!m_fd ||
            ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback port to refuse on");
        }
        m_port = ntohs(address.sin_port);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    UniqueFd m_fd;
    std::uint16_t m_port = 0;
};

// Root reads files whatever their mode; a file-system identity of nobody, for
// this thread only, makes a locked file as unreadable to root as to a user.
class FileSystemIdentity {
public:
    explicit FileSystemIdentity(bool drop) {
        if (drop && ::geteuid() == 0) {
            ::setfsuid(Nobody);
            m_dropped = ::setfsuid(Nobody) == static_cast<int>(Nobody);
            if (!m_dropped) {
                ::setfsuid(0);
            }
        }
    }
    ~FileSystemIdentity() {
        if (m_dropped) {
            ::setfsuid(0);
        }
    }
    FileSystemIdentity(const FileSystemIdentity&) = delete;
    FileSystemIdentity& operator=(const FileSystemIdentity&) = delete;
    bool usable(bool drop) const { return !drop || ::geteuid() != 0 || m_dropped; }

private:
    static constexpr uid_t Nobody = 65534;
    bool m_dropped = false;
};

class FaultMatrix : public testing::TestWithParam<FaultRow> {
protected:
    // A sanitizer's run-time starts a helper thread of its own with the
    // process's first thread: let that happen before any row counts threads.
    static void SetUpTestSuite() {
        std::thread([] {}).join();
    }
};

TEST_P(FaultMatrix, TheRunEndsTruthfullyAndLeavesNothingBehind) {
    const FaultRow& row = GetParam();
    Files files;
    row.files(files);
    const RefusingPort refusing;
    const std::size_t descriptorsBefore = test::OpenDescriptorCount();
    const std::size_t threadsBefore = ThreadCount();

    test::RecordingView view;
    RunEnd end{};
    std::vector<std::string> requests;
    {
        test::LoopbackServer server(row.behaviour);
        std::string endpoint = server.endpoint();
        if (row.where == Where::Refused) {
            endpoint = refusing.endpoint();
        } else if (row.where == Where::Unresolvable) {
            // The empty label makes the resolver refuse the name itself, so no
            // query leaves the machine.
            endpoint = "nowhere..invalid:80";
        } else if (row.where == Where::NoPort) {
            endpoint = "127.0.0.1";
        }
        view.onPosition = files.onPosition;
        const std::atomic<bool> abort{false};
        {
            const FileSystemIdentity identity(files.dropPrivileges);
            if (!identity.usable(files.dropPrivileges)) {
                GTEST_SKIP()
                    << "running as root without the right to change the file-system identity: "
                       "a locked file would be readable";
            }
            // A setting that names no server gives an endpoint without a host.
            end = UploadAllFiles(
                view, {files.paths, "ann", "pw", ParseUploadServerSetting(endpoint).endpoint},
                abort, row.timeouts);
        }
        // The server may still be taking in what the client sent before it let go.
        server.waitForConnections(row.connections, 2s);
        server.waitUntilIdle(2s);
        requests = server.requests();
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptorsBefore);
    // A thread that was joined just before the count may still be listed
    // while the kernel takes it down: only a thread added by the run is a leak.
    EXPECT_LE(ThreadCount(), threadsBefore);

    EXPECT_EQ(end, row.end);
    EXPECT_EQ(view.messages(), row.messages);
    // Every file before the last was accepted; the last says what became of it.
    const auto outcomes = view.outcomes();
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back(), row.outcome)
        << to_string(outcomes.back()) << " instead of " << to_string(row.outcome);
    for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i], (TransferOutcome{FileOutcome::Accepted, 200})) << i;
    }
    const auto events = view.events();
    ASSERT_FALSE(events.empty());
    const std::string lastEvent = row.end == RunEnd::Completed ? "end 1"
                                  : row.end == RunEnd::Aborted ? "end 2"
                                                               : "idle";
    EXPECT_EQ(events.back(), lastEvent);

    // Every file the run went past was accepted: the server must hold it
    // whole, byte for byte as it was when listed.
    const auto started =
        static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
            return e.starts_with("status Uploading ");
        }));
    const std::size_t accepted = row.end == RunEnd::Failed ? started - 1 : started;
    if (row.end == RunEnd::Failed) {
        // The failure end says which file was not uploaded, and why; a
        // connection that failed adds what was tried.
        ASSERT_GE(events.size(), 2u);
        const std::string& status = events[events.size() - 2];
        EXPECT_TRUE(status.starts_with(
            "status " + FailureStatus(files.paths.at(started - 1), row.outcome).whole))
            << status;
    }
    ASSERT_EQ(requests.size(), row.connections);
    for (std::size_t i = 0; i < accepted; ++i) {
        const Received received = Parse(requests.at(i));
        ASSERT_TRUE(received.whole())
            << "file " << i << " reported accepted but not received whole";
        EXPECT_TRUE(*received.file == files.contents.at(i))
            << "file " << i << " altered on the way";
    }
    if (row.connections > accepted) {
        const Received received = Parse(requests.back());
        if (row.last == Last::Whole) {
            EXPECT_TRUE(received.whole());
        } else if (row.last == Last::Cut) {
            EXPECT_TRUE(received.cut()) << received.bodyBytes << " of " << received.contentLength;
        }
    }
}

// Waits that are written down instead of waited.
class NoWaiting final : public RetryPacing {
public:
    bool wait(std::chrono::milliseconds /*delay*/, const AbortSignal& abort) override {
        ++waits;
        return !abort.load();
    }
    double jitter() override { return 0.0; }
    int waits = 0;
};

// The fault strikes the first connection only, the run tries again as the
// front ends ask it to, and the list is then sent again to a healthy server,
// as Upload after a failure sends it: only what was not accepted, leaving out
// what may have been stored. However the fault struck, no picture reaches
// the server more often than the list names it, and every picture reported
// accepted is there.
TEST_P(FaultMatrix, NoPictureIsStoredTwiceOverItsRetriesAndARerun) {
    const FaultRow& row = GetParam();
    if (row.where != Where::Loopback) {
        GTEST_SKIP() << "no server to turn healthy";
    }
    Files files;
    row.files(files);
    const FileSystemIdentity identity(files.dropPrivileges);
    if (!identity.usable(files.dropPrivileges)) {
        GTEST_SKIP() << "a locked file would be readable";
    }
    test::LoopbackServer server;
    server.setScript({row.behaviour, Behaviour{}});
    NoWaiting pacing;
    RunOptions options{row.timeouts};
    options.retries = DefaultRetries;
    options.pacing = &pacing;
    const std::atomic<bool> abort{false};

    test::RecordingView first;
    first.onPosition = files.onPosition;
    UploadAllFiles(first, {files.paths, "ann", "pw", server.uploadEndpoint()}, abort, options);
    const auto outcomes = first.outcomes();
    std::vector<fs::path> again;
    std::vector<std::string> accepted;
    for (std::size_t i = 0; i < files.paths.size(); ++i) {
        const std::string name = DisplayFileName(files.paths[i]);
        if (i < outcomes.size() && outcomes[i].accepted()) {
            accepted.push_back(name);
        } else if (i >= outcomes.size() || !mayHaveBeenStored(outcomes[i])) {
            again.push_back(files.paths[i]);
        }
    }
    test::RecordingView second;
    UploadAllFiles(second, {again, "ann", "pw", server.uploadEndpoint()}, abort, options);
    const auto outcomesAgain = second.outcomes();
    for (std::size_t i = 0; i < outcomesAgain.size(); ++i) {
        if (outcomesAgain[i].accepted()) {
            accepted.push_back(DisplayFileName(again[i]));
        }
    }
    server.waitUntilIdle(2s);

    const auto stored = server.stored();
    for (const auto& entry : stored) {
        const auto listed =
            std::count_if(files.paths.begin(), files.paths.end(),
                          [&](const fs::path& p) { return DisplayFileName(p) == entry.first; });
        EXPECT_LE(entry.second, listed) << entry.first << " stored " << entry.second << " times";
    }
    for (const auto& name : accepted) {
        EXPECT_GE(server.storedCount(name), 1) << name << " reported accepted but not stored";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<FaultRow>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
} // namespace trelvo

// The service's routes driven in memory, with no socket.

#include "standin/StandinService.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningStandin.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace trelvo::standin {
namespace {

// One form field. An unset fileName writes no filename parameter, while an empty one writes
// filename="", which the "empty file name" case depends on.
struct Part {
    std::string name;
    std::optional<std::string> fileName;
    std::string content;
};

// Builds the body first, because Content-Length must be its exact byte count. Names go in as they
// are, so a caller that wants a quote inside one has to send %22.
std::string FormRequest(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--KKT\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.fileName) {
            body += "; filename=\"" + *part.fileName + "\"\r\nContent-Type: image/png";
        }
        // The blank line ends the part's headers. The line break after the content belongs to the
        // next delimiter and is not part of the stored bytes.
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    // Two dashes after the boundary mark the end of the whole form.
    body += "--KKT--\r\n";
    return "POST /quickuploaddesktop.php HTTP/1.1\r\nHost: localhost\r\n"
           "Content-Type: multipart/form-data; boundary=KKT\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A complete upload form: user in fld1, password in fld2, then the file. The file name is set even
// when empty, so the part still counts as a file part.
std::string Upload(std::string user, std::string password, std::string fileName,
                   std::string bytes) {
    return FormRequest({{"fld1", {}, std::move(user)},
                        {"fld2", {}, std::move(password)},
                        {"uploadedfile", std::move(fileName), std::move(bytes)},
                        {"upload", {}, "upload"}});
}

// "HTTP/1.1 " takes nine characters, so the status is the three digits at offset 9. A reply of
// twelve characters or fewer gives 0, which matches no expected status.
int StatusOf(const std::string& reply) {
    return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Skips the four bytes of the blank line. A reply whose headers never end gives the same empty
// string as a reply without a body.
std::string BodyOf(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

enum class Verdict { Accepted, LoginRejected, ProcessingError };

// What an uploader makes of a reply: only the markers count.
Verdict VerdictOf(const std::string& reply) {
    if (reply.find("TGERROR") == std::string::npos) {
        return Verdict::Accepted;
    }
    // PROCESS counts only once TGERROR has been found; TGERROR alone means the login was refused.
    return reply.find("PROCESS") == std::string::npos ? Verdict::LoginRejected
                                                      : Verdict::ProcessingError;
}

// Each test gets a new fixture, and so its own temporary folder, store and account "ann".
class StandinServiceTest : public testing::Test {
protected:
    // The store is a subfolder of the temporary one, so a test can also see what lands beside it.
    explicit StandinServiceTest(std::uint64_t limit = DefaultMaxUploadBytes)
        : m_service({std::filesystem::path(m_dir.path()) / "store", {}, limit, HashCost::Minimum}) {
    }

    // The assertions are fatal: if the store or ann's account cannot be set up, the test body does
    // not run.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_service.prepare(error)) << error;
        ASSERT_EQ(m_service.accounts().add("ann", "ann's password"), AddAccountResult::Added);
    }

    std::filesystem::path userFolder() const { return m_service.uploads().root() / "ann"; }
    std::vector<std::string> storedNames() const {
        std::vector<std::string> names;
        for (const auto& file : m_service.uploads().list("ann")) {
            names.push_back(file.name);
        }
        return names;
    }
    // Reads the disk directly, not through the routes. The fallback text keeps a missing file
    // apart from an empty one.
    std::string storedBytes(const std::string& name) const {
        return test::ReadFileBytes(userFolder() / name).value_or("<missing>");
    }
    // The target goes into the request line unchanged, so callers must percent-encode it
    // themselves.
    std::string get(const std::string& target) {
        return m_service.handle("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }

    // Must stay above m_service, whose initialiser uses its path and which has to be destroyed
    // before it.
    test::TempDir m_dir;
    StandinService m_service;
};

TEST_F(StandinServiceTest, StoresAnAcceptedUploadUnderItsNameWithoutAMarker) {
    // The length is given because of the two zero bytes: without it the string would end after 8
    // of its 14 bytes. The closing "--KK" is the start of the delimiter "--KKT", so a parser that
    // ends the content on a partial match would cut it short.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0--KK", 14);
    const std::string reply = m_service.handle(Upload("ann", "ann's password", "cat.png", bytes));

    EXPECT_EQ(StatusOf(reply), 200);
    EXPECT_EQ(VerdictOf(reply), Verdict::Accepted);
    EXPECT_EQ(storedNames(), std::vector<std::string>{"cat.png"});
    EXPECT_EQ(storedBytes("cat.png"), bytes);
    // An accepted file must have left the staging folder. The folder itself has to exist, since
    // is_empty throws for a missing path.
    EXPECT_TRUE(std::filesystem::is_empty(m_service.uploads().root() / ".incoming"));
}

TEST_F(StandinServiceTest, AnswersEachRefusalWithItsMarkersAndStoresNothing) {
    struct Case {
        const char* what;
        std::string request;
        Verdict verdict;
        int status;
    };
    // A refused login answers 403, the same for an unknown user as for a wrong password; a form
    // that lacks something or cannot be read answers 400. In "broken form" the length is right (7
    // bytes of delimiter line plus 5 of "garbl" make 12), so it is the form that fails and not the
    // request around it.
    const Case cases[] = {
        {"wrong password", Upload("ann", "wrong password", "a.png", "x"), Verdict::LoginRejected,
         403},
        {"unknown user", Upload("bob", "ann's password", "a.png", "x"), Verdict::LoginRejected,
         403},
        {"empty login", Upload("", "", "a.png", "x"), Verdict::LoginRejected, 403},
        {"no file part", FormRequest({{"fld1", {}, "ann"}, {"fld2", {}, "ann's password"}}),
         Verdict::ProcessingError, 400},
        {"no password part", FormRequest({{"fld1", {}, "ann"}, {"uploadedfile", "a.png", "x"}}),
         Verdict::ProcessingError, 400},
        {"two file parts",
         FormRequest({{"fld1", {}, "ann"},
                      {"fld2", {}, "ann's password"},
                      {"uploadedfile", "a.png", "x"},
                      {"uploadedfile", "b.png", "y"}}),
         Verdict::ProcessingError, 400},
        {"empty file name", Upload("ann", "ann's password", "", "x"), Verdict::ProcessingError,
         400},
        {"a folder for a name", Upload("ann", "ann's password", "pics/", "x"),
         Verdict::ProcessingError, 400},
        {"over-long user name part", Upload(std::string(5000, 'a'), "ann's password", "a.png", "x"),
         Verdict::ProcessingError, 400},
        {"not a form",
         "POST /quickuploaddesktop.php HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: "
         "3\r\n\r\nabc",
         Verdict::ProcessingError, 400},
        {"broken form",
         "POST /quickuploaddesktop.php HTTP/1.1\r\nContent-Type: multipart/form-data; "
         "boundary=KKT\r\n"
         "Content-Length: 12\r\n\r\n--KKT\r\ngarbl",
         Verdict::ProcessingError, 400},
    };
    // All cases run against one service, so the checks after the loop cover what any of them left
    // behind.
    for (const auto& c : cases) {
        const std::string reply = m_service.handle(c.request);
        EXPECT_EQ(VerdictOf(reply), c.verdict) << c.what << "\n" << reply;
        EXPECT_EQ(StatusOf(reply), c.status) << c.what;
    }
    EXPECT_TRUE(storedNames().empty());
    EXPECT_TRUE(std::filesystem::is_empty(m_service.uploads().root() / ".incoming"))
        << "no staging file is left";
}

TEST_F(StandinServiceTest, NeutralisesPathsFromTheClient) {
    // What is sent, then the name it is stored under. Only the last path component is kept, for
    // slashes and backslashes alike, and leading dots become underscores. %22 is decoded to a
    // quote but %2F is not, so the fourth name remains a single component and only its first two
    // dots change.
    const std::pair<const char*, const char*> cases[] = {
        {"../../../escape.png", "escape.png"},
        {"..", "__"},
        {".accounts", "_accounts"},
        {"..%2F..%2Fstore.accounts", "__%2F..%2Fstore.accounts"},
        {"C:\\\\pics\\\\win.png", "win.png"},
        {"say %22cheese%22.png", "say \"cheese\".png"},
    };
    for (const auto& [sent, stored] : cases) {
        // The sent name is also the content, so the bytes found under a stored name prove which
        // upload produced it.
        const std::string reply = m_service.handle(Upload("ann", "ann's password", sent, sent));
        ASSERT_EQ(VerdictOf(reply), Verdict::Accepted) << sent << "\n" << reply;
        EXPECT_EQ(storedBytes(stored), sent) << sent;
    }
    // Nothing outside ann's folder but the store's own files.
    std::vector<std::string> outside;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path())) {
        const auto relative = std::filesystem::relative(entry.path(), m_dir.path());
        // Collects whatever lies outside the store folder, plus the staging folder and anything in
        // it. A leftover staging file would show up as an extra entry.
        if (*relative.begin() != "store" || relative.string().starts_with("store/.incoming")) {
            outside.push_back(relative.string());
        }
    }
    // Directory iteration has no fixed order. After sorting, "store.accounts" comes first because
    // '.' sorts before '/'.
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"store.accounts", "store/.incoming"}));
}

// A taken name is not overwritten: the number goes before the extension and counts up from 1.
TEST_F(StandinServiceTest, NumbersAnUploadWhoseNameIsTaken) {
    for (const char* bytes : {"first", "second", "third"}) {
        ASSERT_EQ(VerdictOf(m_service.handle(Upload("ann", "ann's password", "cat.png", bytes))),
                  Verdict::Accepted);
    }
    EXPECT_EQ(storedBytes("cat.png"), "first");
    EXPECT_EQ(storedBytes("cat-1.png"), "second");
    EXPECT_EQ(storedBytes("cat-2.png"), "third");
}

TEST_F(StandinServiceTest, ReportsAStoreThatCannotTakeTheFileAsAProcessingError) {
    // Only the store folder goes. The accounts file lies beside it, so the login still succeeds
    // and the failure comes from storing the file, hence 500 and not 403.
    std::filesystem::remove_all(m_service.uploads().root());
    const std::string reply = m_service.handle(Upload("ann", "ann's password", "cat.png", "bytes"));
    EXPECT_EQ(VerdictOf(reply), Verdict::ProcessingError);
    EXPECT_EQ(StatusOf(reply), 500);
}

// The same fixture and account with a limit of 1000 bytes, small enough to test both sides of it
// exactly.
class StandinSizeLimitTest : public StandinServiceTest {
protected:
    StandinSizeLimitTest()
        : StandinServiceTest(1000) {}
};

TEST_F(StandinSizeLimitTest, TakesAPictureUpToTheLimitAndRefusesOneByteMore) {
    // The limit applies to the picture, not the request: with its form fields and headers this
    // request is longer than 1000 bytes and still passes.
    EXPECT_EQ(VerdictOf(m_service.handle(
                  Upload("ann", "ann's password", "fits.png", std::string(1000, 'x')))),
              Verdict::Accepted);

    const std::string over =
        m_service.handle(Upload("ann", "ann's password", "over.png", std::string(1001, 'x')));
    EXPECT_EQ(VerdictOf(over), Verdict::ProcessingError);
    EXPECT_EQ(StatusOf(over), 413);
    EXPECT_NE(BodyOf(over).find("limit of 1000 bytes"), std::string::npos);

    // Far beyond the limit the request is refused before the form is read, with the same answer.
    const std::string huge = m_service.handle(
        Upload("ann", "ann's password", "huge.png", std::string(std::size_t{200} * 1024, 'x')));
    EXPECT_EQ(VerdictOf(huge), Verdict::ProcessingError);
    EXPECT_EQ(StatusOf(huge), 413);

    // Neither refused picture may appear in the listing.
    EXPECT_EQ(storedNames(), std::vector<std::string>{"fits.png"});
}

TEST_F(StandinServiceTest, CreatesAnAccountFromThePage) {
    const std::string page = get("/createaccount.php");
    EXPECT_EQ(StatusOf(page), 200);
    EXPECT_NE(page.find("<form method=\"post\" action=\"/createaccount.php\">"), std::string::npos);

    // Takes a form that is already URL-encoded. The Origin header names the same host as the Host
    // header, as a browser would send from the service's own page.
    auto post = [this](const std::string& form) {
        return m_service.handle(
            "POST /createaccount.php HTTP/1.1\r\nHost: localhost\r\n"
            "Origin: http://localhost\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    // Decoding turns %27 into an apostrophe and + into a space, so the account must accept "bob's
    // secret".
    EXPECT_EQ(StatusOf(post("user=bob&password=bob%27s+secret&confirm=bob%27s+secret")), 200);
    EXPECT_TRUE(m_service.accounts().verify("bob", "bob's secret"));

    // In turn: a name already taken, two passwords that differ, a name that decodes to "../carl",
    // and a password of five characters.
    EXPECT_EQ(StatusOf(post("user=bob&password=other+secret&confirm=other+secret")), 409);
    EXPECT_EQ(StatusOf(post("user=carl&password=one+secret&confirm=two+secret")), 400);
    EXPECT_EQ(StatusOf(post("user=..%2Fcarl&password=one+secret&confirm=one+secret")), 400);
    EXPECT_EQ(StatusOf(post("user=carl&password=short&confirm=short")), 400);
    // The refused second request for bob must not have replaced his password.
    EXPECT_TRUE(m_service.accounts().verify("bob", "bob's secret"));
    EXPECT_FALSE(m_service.accounts().verify("carl", "one secret"));

    // The new account can upload at once, through the service that created it.
    EXPECT_EQ(VerdictOf(m_service.handle(Upload("bob", "bob's secret", "b.png", "b"))),
              Verdict::Accepted);
}

TEST_F(StandinServiceTest, ShowsTheGalleryWithEscapedNamesAndServesTheStoredBytes) {
    // The name as it should be on disk. The upload sends its quotes as %22, since a bare quote
    // would end the filename parameter.
    const std::string name = "<img src=x onerror=alert(1)> & \"ü\".png";
    ASSERT_EQ(VerdictOf(m_service.handle(Upload("ann", "ann's password",
                                                "<img src=x onerror=alert(1)> & %22ü%22.png",
                                                "picture bytes"))),
              Verdict::Accepted);
    ASSERT_EQ(storedBytes(name), "picture bytes");

    const std::string gallery = get("/");
    EXPECT_EQ(StatusOf(gallery), 200);
    // The page's own picture tags have a quote after "src=", so this text could come only from a
    // name written without escaping.
    EXPECT_EQ(gallery.find("<img src=x"), std::string::npos);
    EXPECT_NE(gallery.find("&lt;img src=x onerror=alert(1)&gt; &amp; &quot;ü&quot;.png"),
              std::string::npos);
    // The same name percent-encoded as one path segment, with ü as its two UTF-8 bytes C3 BC.
    // Fetching this address below must lead back to the stored file.
    const std::string url =
        "/files/ann/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%20%26%20%22%C3%BC%22.png";
    EXPECT_NE(gallery.find("<img src=\"" + url + "\""), std::string::npos);

    const std::string file = get(url);
    EXPECT_EQ(StatusOf(file), 200);
    EXPECT_EQ(BodyOf(file), "picture bytes");
    EXPECT_NE(file.find("Content-Type: image/png"), std::string::npos);

    for (const char* outside :
         {"/files/ann/..%2F..%2Fstore.accounts", "/files/..%2Fstore.accounts/x",
          "/files/ann/.incoming", "/files/ann/missing.png", "/files/bob/x.png", "/store.accounts",
          "/files/.incoming/x"}) {
        // Encoded slashes, the accounts file, the staging folder, a missing file and a user
        // without files all get the same 404.
        EXPECT_EQ(StatusOf(get(outside)), 404) << outside;
    }
}

TEST_F(StandinServiceTest, ShowsNamesStoredBeforeControlsWereKeptOutEscaped) {
    // The files are written straight to disk, past the upload route. Ann has uploaded nothing yet,
    // so her folder is created here.
    std::filesystem::create_directories(userFolder());
    // U+202E reverses the text after it, so the first name would display as "oldexe.png". The
    // second holds the control U+009B in valid UTF-8; the third holds a lone byte 9b, which is not
    // valid UTF-8.
    for (const char* name : {"old\xe2\x80\xaegnp.exe", "csi\xc2\x9b.png", "raw\x9b.png"}) {
        std::ofstream(userFolder() / name) << "bytes";
    }
    const std::string gallery = get("/");
    EXPECT_EQ(StatusOf(gallery), 200);
    EXPECT_NE(gallery.find("old\\u202egnp.exe"), std::string::npos);
    EXPECT_NE(gallery.find("csi\\u009b.png"), std::string::npos);
    EXPECT_NE(gallery.find("raw\\x9b.png"), std::string::npos);
    EXPECT_EQ(gallery.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(gallery.find('\x9b'), std::string::npos);
}

TEST_F(StandinServiceTest, RemovesWhatACrashLeftBeingReceivedOnStart) {
    // A separate store, because the fixture's service is still using its own.
    const auto store = std::filesystem::path(m_dir.path()) / "crashed";
    const auto staging = store / ".incoming";
    const auto outside = std::filesystem::path(m_dir.path()) / "outside.png";
    std::ofstream(outside) << "not the store's";
    {
        // Destroyed at the end of this block, because a store still in use would refuse the second
        // service.
        StandinService crashed({store, {}, DefaultMaxUploadBytes, HashCost::Minimum});
        std::string error;
        ASSERT_TRUE(crashed.prepare(error)) << error;
        std::ofstream(staging / "upload-0123456789abcdef01234567") << std::string(4096, 'x');
        // Cleaning must not depend on how a leftover is named.
        std::ofstream(staging / "anything else") << "x";
        // Removing the link must leave its target outside the store untouched.
        std::filesystem::create_symlink(outside, staging / "upload-link");
        std::filesystem::create_directories(store / "ann");
        std::ofstream(store / "ann" / "kept.png") << "stored";
    }

    StandinService restarted({store, {}, DefaultMaxUploadBytes, HashCost::Minimum});
    std::string error;
    ASSERT_TRUE(restarted.prepare(error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(staging));
    EXPECT_TRUE(std::filesystem::is_empty(staging));
    EXPECT_EQ(test::ReadFileBytes(outside), "not the store's") << "a link is not followed";
    EXPECT_EQ(test::ReadFileBytes(store / "ann" / "kept.png"), "stored");
}

TEST_F(StandinServiceTest, RefusesAStoreInUseAndLeavesItsUploadsInProgressAlone) {
    const auto& root = m_service.uploads().root();
    // Staged but not yet published: an upload in the middle of being received.
    auto receiving = m_service.uploads().stage();
    ASSERT_TRUE(receiving);
    ASSERT_TRUE(receiving->write(std::string_view("half a picture")));
    const auto staged = root / ".incoming" / receiving->name();

    StandinService second({root, {}, DefaultMaxUploadBytes, HashCost::Minimum});
    std::string error;
    // The refusal has to come before the cleaning of the staging folder that a normal start does,
    // or the first service would lose this upload.
    EXPECT_FALSE(second.prepare(error));
    EXPECT_EQ(error, "the store " + root.string() + " is in use by another trelvo-standin");
    EXPECT_EQ(test::ReadFileBytes(staged), "half a picture");
    // Publishing returns the name finally used, and it still works after the second service was
    // turned away.
    EXPECT_EQ(m_service.uploads().publish(*receiving, "ann", "cat.png"), "cat.png");
    EXPECT_EQ(storedBytes("cat.png"), "half a picture");
}

TEST_F(StandinServiceTest, ServesANonPictureAsADownload) {
    ASSERT_EQ(VerdictOf(m_service.handle(
                  Upload("ann", "ann's password", "page.html", "<script>alert(1)</script>"))),
              Verdict::Accepted);
    // FormRequest declares every file part as image/png, so the type served here cannot be the one
    // the client claimed.
    const std::string file = get("/files/ann/page.html");
    EXPECT_EQ(StatusOf(file), 200);
    EXPECT_NE(file.find("Content-Type: application/octet-stream"), std::string::npos);
    EXPECT_NE(file.find("Content-Disposition: attachment"), std::string::npos);
}

} // namespace
} // namespace trelvo::standin

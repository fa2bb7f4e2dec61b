// Our uploader against the stand-in over real loopback connections: the
// request we build must be read by an independent multipart parser as meant.

#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingView.h"
#include "tests/support/RunningStandin.h"
#include "upload/UploadFile.h"
#include "upload/UploadRequest.h"

#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <set>
#include <thread>
#include <vector>

namespace trelvo {
namespace {

using namespace std::chrono_literals;

// A linear congruential generator fills the buffer, so the same size and seed give the same bytes
// in each run and a test can rebuild what it sent. The arithmetic is unsigned and wraps by
// definition. Size 0 returns an empty string.
std::string PictureBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly; the
        // lowest one merely alternates.
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

class StandinRoundTripTest : public testing::Test {
protected:
    void SetUp() override { m_server.addAccount("ann", "ann's password"); }

    FileOutcome upload(const std::string& path, const std::string& password = "ann's password") {
        test::RecordingView view;
        return TransferFile(view, m_endpoint, "ann", password, path, m_abort,
                            TransferTimeouts{2s, 5s, 5s})
            .kind;
    }

    test::TempDir m_files;
    test::RunningStandin m_server;
    // Its initialiser asks m_server for its address, so m_server must stay declared above it.
    UploadEndpoint m_endpoint = test::EndpointOf(m_server.endpoint());
    std::atomic<bool> m_abort{false};
};

TEST_F(StandinRoundTripTest, StoresEveryFileByteForByteUnderItsName) {
    struct Case {
        std::string name;   // on disk
        std::string stored; // as the service keeps it
        std::size_t size;
    };
    // The expected names show that ASCII capitals are lowered while other letters keep their case:
    // "Ünïcödé Bild.png" keeps its "Ü" but "Bild" becomes "bild".
    const Case cases[] = {
        {"Holiday Photo.JPG", "holiday photo.jpg", 25000},
        {"Ünïcödé Bild.png", "Ünïcödé bild.png", 10001},
        {"say \"cheese\".bmp", "say \"cheese\".bmp", 3000},
        {"empty.png", "empty.png", 0},
        {"boundary inside.png", "boundary inside.png", 0},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        std::string bytes = PictureBytes(c.size, seed++);
        // This content imitates the end of a file part followed by a second fld1 field. If the
        // request used KKT as its boundary here, the parser would cut the picture after "start"
        // and read "mallory" as a user name.
        if (c.name == "boundary inside.png") {
            bytes = "start\r\n--KKT\r\nContent-Disposition: form-data; "
                    "name=\"fld1\"\r\n\r\nmallory\r\n--KKT--\r\nend";
        }
        const std::string path = m_files.write(c.name, bytes);
        ASSERT_EQ(upload(path), FileOutcome::Accepted) << c.name;
        EXPECT_EQ(m_server.stored("ann", c.stored), bytes) << c.name;
    }
}

TEST_F(StandinRoundTripTest, GetsTheServiceRefusalsAsTheirResults) {
    const std::string path = m_files.write("cat.png", "cat");
    EXPECT_EQ(upload(path, "wrong password"), FileOutcome::LoginRejected);

    const std::string large =
        m_files.write("large.png", PictureBytes(std::size_t{3} * 1024 * 1024, 7));
    // A second server with a limit of 1 MiB, against a picture of 3 MiB. It needs its own account,
    // or the login would be refused before the size mattered. Changing m_endpoint redirects
    // upload() to it.
    test::RunningStandin small(std::uint64_t{1024} * 1024);
    small.addAccount("ann", "ann's password");
    m_endpoint = test::EndpointOf(small.endpoint());
    EXPECT_EQ(upload(large), FileOutcome::ProcessingError);
    EXPECT_FALSE(small.stored("ann", "large.png"));
}

TEST_F(StandinRoundTripTest, ServesALargeStoredPictureBackWhole) {
    // The odd 17 bytes make the size 3145745, which no even block size divides, so the last block
    // of a transfer is a partial one.
    const std::string bytes = PictureBytes(3 * 1024 * 1024 + 17, 11);
    ASSERT_EQ(upload(m_files.write("big.jpg", bytes)), FileOutcome::Accepted);

    httplib::Client client("127.0.0.1", m_server.port());
    const auto reply = client.Get("/files/ann/big.jpg");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "image/jpeg");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 3 MiB.
    EXPECT_TRUE(reply->body == bytes);
}

TEST_F(StandinRoundTripTest, ConcurrentUploadsOfOneNameAllSurvive) {
    constexpr unsigned Count = 6;
    std::vector<std::string> contents;
    std::vector<std::string> paths;
    for (unsigned i = 0; i < Count; ++i) {
        // Seed and length both differ per file, so no two contents are equal and the set
        // comparison at the end can tell them apart.
        contents.push_back(PictureBytes(20000 + i, i));
        // Separate folders let the files share the name same.png, so the clash arises on the
        // server and not on disk.
        const std::string folder = m_files.path() + "/" + std::to_string(i);
        std::filesystem::create_directory(folder);
        paths.push_back(folder + "/same.png");
        std::ofstream(paths.back(), std::ios::binary) << contents.back();
    }
    std::vector<std::thread> threads;
    std::atomic<unsigned> accepted{0};
    for (unsigned i = 0; i < Count; ++i) {
        // The index is captured by value because the loop changes it while threads run. The
        // vectors are complete before the first thread starts and are just read from then on.
        threads.emplace_back([&, i] {
            test::RecordingView view;
            if (TransferFile(view, m_endpoint, "ann", "ann's password", paths[i], m_abort,
                             TransferTimeouts{2s, 5s, 10s})
                    .accepted()) {
                ++accepted;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), Count);

    std::set<std::string> stored;
    // Arrival order decides which upload gets which name, so contents are compared as a set. Had
    // one upload replaced another, the set would be smaller than Count.
    for (const auto& file : m_server.service().uploads().list("ann")) {
        stored.insert(*m_server.stored("ann", file.name));
    }
    EXPECT_EQ(stored, std::set<std::string>(contents.begin(), contents.end()));
}

} // namespace
} // namespace trelvo

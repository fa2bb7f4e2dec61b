/*
 * Pins the exact bytes of the multipart upload request, and two searches for a boundary delimiter.
 * A request comes as three strings: the header, and a body prefix and suffix that go around the
 * file's bytes. The file's size is passed in as a number, so the paths here can be made up.
 * StreamSearch is fed pieces and must carry a partial match from one to the next, while
 * FindDelimiter takes one whole buffer and returns a position.
 */
#include "upload/UploadRequest.h"

#include "upload/DelimiterScan.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

TEST(UploadRequest, WorkedExampleByteForByte) {
    const auto request =
        BuildUploadRequest("/pics/cat.png", "ann", "", 500, {"upload.trelvo.com", "KKT"});

    const std::string prefix =
        "--KKT\r\n"
        "Content-Disposition: form-data; name=\"fld1\"\r\n\r\nann\r\n--KKT\r\n"
        "Content-Disposition: form-data; name=\"fld2\"\r\n\r\n\r\n--KKT\r\n"
        "Content-Disposition: form-data; name=\"uploadedfile\"; filename=\"cat.png\"\r\n"
        "Content-Type: image/png\r\n"
        "Content-Transfer-Encoding: binary\r\n\r\n";
    // The line break after the value and the blank line after the closing delimiter both count
    // towards the 79 bytes.
    const std::string suffix = "\r\n--KKT\r\n"
                               "Content-Disposition: form-data; name=\"upload\"\r\n\r\n"
                               "upload\r\n\r\n--KKT--\r\n\r\n";
    // 836 is 257 bytes of prefix, 500 of file and 79 of suffix.
    const std::string header = "POST /quickuploaddesktop.php HTTP/1.1\r\n"
                               "Host: upload.trelvo.com\r\n"
                               "Content-Type: multipart/form-data; boundary=KKT\r\n"
                               "Content-Length: 836\r\n\r\n";
    EXPECT_EQ(request.bodyPrefix, prefix);
    EXPECT_EQ(request.bodyPrefix.size(), 257u);
    EXPECT_EQ(request.bodySuffix, suffix);
    EXPECT_EQ(request.bodySuffix.size(), 79u);
    EXPECT_EQ(request.header, header);
    // The 119 includes the digits of 836 and the letters of KKT, so a longer size or boundary
    // would change it.
    EXPECT_EQ(request.header.size(), 119u + std::string("upload.trelvo.com").size());
}

TEST(UploadRequest, ImageTypeFromTheLastThreeBytes) {
    // The match needs no dot and minds case: "xpng" gives png, while "LOGO.PNG", an ending such as
    // gif and names under three bytes fall back to jpeg.
    const std::pair<const char*, const char*> cases[] = {
        {"scan.bmp", "bmp"},  {"logo.png", "png"},  {"photo.jpg", "jpeg"}, {"photo.jpeg", "jpeg"},
        {"anim.gif", "jpeg"}, {"xpng", "png"},      {"pn", "jpeg"},        {"p", "jpeg"},
        {"", "jpeg"},         {"LOGO.PNG", "jpeg"}, {"bmp", "bmp"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(GetImageType(name), type) << name;
    }
}

TEST(UploadRequest, FileNameIsLowerCasedAtoZOnlyAndEscaped) {
    EXPECT_EQ(DisplayFileName("/My Pictures/Holiday/IMG_01.PNG"), "img_01.png");
    EXPECT_EQ(DisplayFileName("relative.JPG"), "relative.jpg");
    EXPECT_EQ(DisplayFileName(std::filesystem::path(u8"/x/\u00C4pfel.png")),
              "\xC3\x84pfel.png"); // Ä stays: A to Z only

    // A raw quote would end the quoted parameter, and a raw CR or LF its header line; the percent
    // sign goes through unchanged.
    EXPECT_EQ(EscapeFileNameParameter("a\"b\rc\nd%e"), "a%22b%0Dc%0Ad%e");
    // Three escapes add two bytes each, so a length taken from the raw name would be 6 too small.
    const auto request = BuildUploadRequest("/x/say \"hi\"\n.png", "u", "p", 0);
    EXPECT_NE(request.bodyPrefix.find("filename=\"say %22hi%22%0A.png\"\r\n"), std::string::npos);
    // Content-Length counts the escaped bytes.
    EXPECT_NE(
        request.header.find("Content-Length: " + std::to_string(request.bodyPrefix.size() + 79)),
        std::string::npos);
}

TEST(UploadRequest, LongValuesAreSentWholeAndEmptyOnesStillSendTheirField) {
    const std::string user(261, 'u');
    const std::string password(1000, 'p');
    const auto request = BuildUploadRequest("/a.jpg", user, password, 0);
    // The blank line before and the delimiter after the value are part of the search, so a value
    // cut at either end would not match.
    EXPECT_NE(request.bodyPrefix.find("\r\n\r\n" + user + "\r\n--KKT\r\n"), std::string::npos);
    EXPECT_NE(request.bodyPrefix.find("\r\n\r\n" + password + "\r\n--KKT\r\n"), std::string::npos);

    const auto empty = BuildUploadRequest("/a.jpg", "", "", 0);
    EXPECT_NE(empty.bodyPrefix.find("name=\"fld1\"\r\n\r\n\r\n--KKT\r\n"), std::string::npos);
    EXPECT_NE(empty.bodyPrefix.find("name=\"fld2\"\r\n\r\n\r\n--KKT\r\n"), std::string::npos);
}

TEST(UploadRequest, ContentLengthIsSixtyFourBit) {
    // Above 2^32 (4,294,967,296): a 32-bit sum would wrap to about 705 million.
    const std::uint64_t size = 5'000'000'000ULL;
    const auto request = BuildUploadRequest("/big.jpg", "u", "p", size);
    const auto expected = request.bodyPrefix.size() + size + request.bodySuffix.size();
    EXPECT_NE(request.header.find("Content-Length: " + std::to_string(expected) + "\r\n"),
              std::string::npos);
}

TEST(UploadRequest, AnotherBoundaryIsUsedEverywhere) {
    const auto request = BuildUploadRequest("/a.jpg", "u", "p", 0, {"h", "KKTx1"});
    EXPECT_NE(request.header.find("boundary=KKTx1\r\n"), std::string::npos);
    EXPECT_TRUE(request.bodyPrefix.starts_with("--KKTx1\r\n"));
    EXPECT_TRUE(request.bodySuffix.ends_with("--KKTx1--\r\n\r\n"));
    // The CR matters: "--KKT" alone is also the start of "--KKTx1".
    EXPECT_EQ(request.bodyPrefix.find("--KKT\r"), std::string::npos);

    const auto random = RandomBoundary();
    EXPECT_GT(random.size(), 3u);
    // 70 characters is the longest boundary multipart allows; letters and digits alone need no
    // quotes in the header.
    EXPECT_LE(random.size(), 70u);
    EXPECT_EQ(
        random.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
        std::string::npos);
}

TEST(StreamSearch, FindsANeedleSplitAcrossPieces) {
    const std::string text = "xxxx--KKTyyyy";
    // Covers every split into three pieces, empty ones included. With cuts at 6 and 7 the needle
    // arrives as "--", "K" and "KT".
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
            StreamSearch search("--KKT");
            search.feed(std::span<const char>(text.data(), cut));
            search.feed(std::span<const char>(text.data() + cut, cut2 - cut));
            search.feed(std::span<const char>(text.data() + cut2, text.size() - cut2));
            EXPECT_TRUE(search.found()) << cut << " " << cut2;
        }
    }
    StreamSearch absent("--KKT");
    absent.feed(std::span<const char>("--KK", 4));
    // The lower-case t breaks the match begun by "--KK", and the "--K" left at the end is not yet
    // a find.
    absent.feed(std::span<const char>("t--K", 4));
    EXPECT_FALSE(absent.found());
}

// The search tests wide stretches at once: a delimiter anywhere, at a
// stretch's edge or in the short tail after the last stretch, is found at its
// first place; bytes that match only its first and last byte are not.
TEST(FindDelimiter, FindsEveryPlaceAndNoLookAlike) {
    const std::string delimiter = "--KKT";
    // Look-alikes every few bytes, so the wide test passes many stretches on.
    std::string base;
    // Ends at 705 bytes, 47 copies of 15. In each, "-xxxT" and "-KKTT" share the delimiter's first
    // and last byte, and "--KKt" misses only in the last.
    while (base.size() < 700) {
        base += "-xxxT-KKTT--KKt";
    }
    EXPECT_EQ(FindDelimiter(base, delimiter), std::string_view::npos);
    for (std::size_t at = 0; at + delimiter.size() <= base.size(); ++at) {
        std::string bytes = base;
        bytes.replace(at, delimiter.size(), delimiter);
        if (at + 40 + delimiter.size() <= bytes.size()) {
            bytes.replace(at + 40, delimiter.size(), delimiter); // only the first counts
        }
        ASSERT_EQ(FindDelimiter(bytes, delimiter), at);
    }
    // Both inputs are shorter than the delimiter, where an unsigned size difference would wrap
    // around.
    EXPECT_EQ(FindDelimiter("--KK", delimiter), std::string_view::npos);
    EXPECT_EQ(FindDelimiter("", delimiter), std::string_view::npos);
}

} // namespace
} // namespace trelvo

#pragma once
// The files every end-to-end run uploads: real JPEG, PNG and BMP pictures
// under names with spaces, non-ASCII letters and a double quote, an empty
// file and a 20 MiB one; and their checksums, to compare the stored copies.

#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningStandin.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <sodium.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace trelvo::test {

struct Picture {
    std::filesystem::path path;
    std::string storedName; // the name the service keeps it under
    std::string checksum;
};

inline std::string Checksum(const std::string& bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return hex.data();
}

inline std::string Fixture(const std::string& name) {
    auto bytes = ReadFileBytes(std::filesystem::path(TRELVO_E2E_PICTURES) / name);
    if (!bytes) {
        throw std::runtime_error("missing fixture " + name);
    }
    return *bytes;
}

// A JPEG's head and then noise, so no compression anywhere on the way could help.
inline std::string LargeFile(std::size_t size) {
    std::string bytes = Fixture("photo.jpg").substr(0, 600);
    bytes.resize(size);
    unsigned state = 12345;
    for (std::size_t i = 600; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

inline constexpr std::size_t LargeFileSize = 20 * 1024 * 1024;

inline std::vector<Picture> MakePictureSet(const TempDir& dir) {
    struct Source {
        std::string name;
        std::string storedName; // A-Z lower-cased, like every name the uploader sends
        std::string bytes;
    };
    const Source sources[] = {
        {"Holiday Photo.JPG", "holiday photo.jpg", Fixture("photo.jpg")},
        {"Ünïcödé Straße.png", "Ünïcödé straße.png", Fixture("gradient.png")},
        {"say \"cheese\".bmp", "say \"cheese\".bmp", Fixture("rose.bmp")},
        {"empty.png", "empty.png", ""},
        {"big 20 MiB.jpg", "big 20 mib.jpg", LargeFile(LargeFileSize)},
    };
    std::vector<Picture> pictures;
    for (const auto& source : sources) {
        pictures.push_back(
            {dir.write(source.name, source.bytes), source.storedName, Checksum(source.bytes)});
    }
    return pictures;
}

// Name and checksum of every file the account holds, to compare with what was sent.
inline std::vector<std::pair<std::string, std::string>>
StoredChecksums(const RunningStandin& server, const std::string& user) {
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto& file : server.files(user)) {
        stored.emplace_back(file, Checksum(server.stored(user, file).value_or("")));
    }
    return stored;
}

inline std::vector<std::pair<std::string, std::string>>
ExpectedChecksums(const std::vector<Picture>& pictures) {
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& picture : pictures) {
        expected.emplace_back(picture.storedName, picture.checksum);
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

} // namespace trelvo::test

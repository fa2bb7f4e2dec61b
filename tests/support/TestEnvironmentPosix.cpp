// The loopback server's helpers that depend on the system: descriptor count
// and temporary folders, on POSIX.
#include "tests/support/LoopbackServer.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace trelvo::test {

// The iterator's own descriptor is open while it counts, so each result includes it; comparing two
// counts cancels that out.
std::size_t OpenDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelvo-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Gives the owner access again first, since a folder a test made read-only could not be
    // emptied. Errors are dropped because a destructor must not throw.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string file = m_path + "/" + name;
    // The temporary stream closes with this statement, so its bytes are flushed before the path is
    // returned.
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

} // namespace trelvo::test

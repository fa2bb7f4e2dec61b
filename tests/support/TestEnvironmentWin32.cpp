// The loopback server's helpers that depend on the system: handle count and
// temporary folders, on Windows.
#include "tests/support/LoopbackServer.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <windows.h>

namespace trelvo::test {

// Counts handles of every kind, not only sockets and files. If the call fails the result is 0.
std::size_t OpenDescriptorCount() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

TempDir::TempDir() {
    std::random_device device;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("trelvo-test-" + std::to_string(device()));
        std::error_code error;
        // Returns false when the folder already exists, so an existing one is never adopted;
        // another number is tried, up to 100 times.
        if (std::filesystem::create_directory(candidate, error)) {
            m_path = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

namespace {

// Also removes trees deeper than 260 characters, which the C++ library's own
// removal cannot walk.
void RemoveTree(const std::wstring& longForm) {
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW((longForm + L"\\*").c_str(), &entry);
    // A folder that cannot be listed skips the loop and goes straight to the attempt to remove it.
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // These two name the folder itself and its parent, and must not be followed. In this
            // loop `continue` still moves on to the next entry.
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring child = longForm + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                // Contents go first, because RemoveDirectoryW only removes an empty folder.
                RemoveTree(child);
            } else {
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(longForm.c_str());
}

} // namespace

TempDir::~TempDir() {
    RemoveTree(L"\\\\?\\" + std::filesystem::path(m_path).wstring());
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    const std::string file = m_path + "\\" + name;
    // Binary mode keeps "\n" from being written as "\r\n", so the file holds exactly the given
    // bytes.
    std::ofstream(std::filesystem::path(file), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

} // namespace trelvo::test

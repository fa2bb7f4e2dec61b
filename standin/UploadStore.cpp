#include "standin/UploadStore.h"

#include "standin/SafeFileName.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace trelvo::standin {
namespace {

constexpr std::string_view StagingFolder = ".incoming";
constexpr unsigned MaxNameAttempts = 10000;

// Uploads that were being received when the service last stopped without
// finishing them; none of them can be completed any more.
void RemoveLeftovers(int staging) {
    UniqueFd listed(::dup(staging));
    if (!listed) {
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(listed.get()), &::closedir);
    if (!folder) {
        return;
    }
    listed.release(); // closedir closes it
    ::rewinddir(folder.get());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    for (const auto& name : names) {
        // Never followed: a link is removed itself, and a folder stays.
        ::unlinkat(staging, name.c_str(), 0);
    }
}

} // namespace

StagedFile::~StagedFile() {
    discard();
}

void StagedFile::discard() {
    if (!m_name.empty()) {
        ::unlinkat(m_folder, m_name.c_str(), 0);
        m_name.clear();
    }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_folder(other.m_folder)
    , m_name(std::exchange(other.m_name, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_fd = std::move(other.m_fd);
        m_folder = other.m_folder;
        m_name = std::exchange(other.m_name, {});
    }
    return *this;
}

bool StagedFile::write(std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(m_fd.get(), bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

UploadStore::UploadStore(std::filesystem::path root)
    : m_root(std::move(root)) {}

bool UploadStore::prepare(std::string& error) {
    // Prepared again, the store would otherwise count as held by this very service.
    m_staging.reset();
    const std::filesystem::path staging = m_root / StagingFolder;
    std::error_code code;
    std::filesystem::create_directories(m_root, code);
    if (code) {
        error = "cannot create " + m_root.string() + ": " + code.message();
        return false;
    }
    const UniqueFd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name(StagingFolder);
    if (!root || (::mkdirat(root.get(), name.c_str(), 0700) != 0 && errno != EEXIST)) {
        error = "cannot create " + staging.string() + ": " + std::strerror(errno);
        return false;
    }
    m_staging.reset(
        ::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_staging) {
        error = "cannot use " + staging.string() + " for uploads in progress: " +
                (errno == ELOOP || errno == ENOTDIR ? std::string("it is not a plain folder")
                                                    : std::string(std::strerror(errno)));
        return false;
    }
    // Held for as long as the folder is open: what is in it is another running service's
    // uploads in progress while anyone else holds it.
    if (::flock(m_staging.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK
                    ? "the store " + m_root.string() + " is in use by another trelvo-standin"
                    : "cannot lock " + staging.string() + ": " + std::strerror(errno);
        m_staging.reset();
        return false;
    }
    RemoveLeftovers(m_staging.get());
    return true;
}

std::optional<StagedFile> UploadStore::stage() const {
    if (!m_staging) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::array<unsigned char, 12> random{};
        randombytes_buf(random.data(), random.size());
        std::string name = "upload-";
        for (const unsigned char byte : random) {
            name += "0123456789abcdef"[byte >> 4];
            name += "0123456789abcdef"[byte & 15];
        }
        // O_EXCL and O_NOFOLLOW: a name that is taken, even by a link, is never written through.
        UniqueFd fd(::openat(m_staging.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            return StagedFile(std::move(fd), m_staging.get(), std::move(name));
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

UniqueFd UploadStore::openUserFolder(std::string_view user, bool create) const {
    if (!IsValidUserName(user)) {
        return {};
    }
    const UniqueFd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        return {};
    }
    const std::string name(user);
    if (create && ::mkdirat(root.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return {};
    }
    return UniqueFd(
        ::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> UploadStore::publish(StagedFile& staged, std::string_view user,
                                                std::string_view safeName) const {
    if (staged.m_name.empty() || safeName.empty() || SafeFileName(safeName) != safeName) {
        return std::nullopt;
    }
    const UniqueFd folder = openUserFolder(user, true);
    if (!folder || ::fsync(staged.fd()) != 0) {
        return std::nullopt;
    }
    for (unsigned attempt = 0; attempt < MaxNameAttempts; ++attempt) {
        const std::string candidate = NumberedFileName(safeName, attempt);
        // link() never replaces an existing name: the loser of a race moves on.
        if (::linkat(m_staging.get(), staged.m_name.c_str(), folder.get(), candidate.c_str(), 0) ==
            0) {
            staged.discard();
            return candidate;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<StoredFile> UploadStore::list(std::string_view user) const {
    std::vector<StoredFile> files;
    UniqueFd folder = openUserFolder(user, false);
    if (!folder) {
        return files;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(folder.get()), &::closedir);
    if (!dir) {
        return files;
    }
    folder.release(); // closedir closes it
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        files.push_back({std::string(name), static_cast<std::uint64_t>(info.st_size)});
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

UniqueFd UploadStore::open(std::string_view user, std::string_view name) const {
    if (name.empty() || SafeFileName(name) != name) {
        return {};
    }
    const UniqueFd folder = openUserFolder(user, false);
    if (!folder) {
        return {};
    }
    const std::string fileName(name);
    UniqueFd file(
        ::openat(folder.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    return file;
}

} // namespace trelvo::standin

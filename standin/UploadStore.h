#pragma once
// Where the pictures go: <root>/<user>/<name>. An upload is first written to
// a staging file and then linked under its final name, which fails rather
// than replace a file, so two uploads of one name both survive and no
// half-written picture ever shows in the gallery.

#include "upload/platform/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::standin {

// One upload being received, a file in the staging folder that the store
// holds open; removed again unless it is published.
class StagedFile {
public:
    StagedFile(UniqueFd fd, int folder, std::string name)
        : m_fd(std::move(fd))
        , m_folder(folder)
        , m_name(std::move(name)) {}
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool write(std::span<const char> bytes);
    // The name in the staging folder; empty once published or moved from.
    const std::string& name() const { return m_name; }
    int fd() const { return m_fd.get(); }

private:
    friend class UploadStore;
    void discard();

    UniqueFd m_fd;
    int m_folder = -1; // the store's staging folder, which outlives every staged file
    std::string m_name;
};

struct StoredFile {
    std::string name;
    std::uint64_t size = 0;
};

class UploadStore {
public:
    explicit UploadStore(std::filesystem::path root);

    // Creates the root and its staging folder if they are missing, and opens
    // the staging folder for good; refuses a staging folder that is a link,
    // and a store that another service holds. Held, the store's staging
    // folder is emptied of what a service that stopped early left there.
    bool prepare(std::string& error);

    std::optional<StagedFile> stage() const;
    // Gives the staged file `safeName`, or "name-1.ext", "name-2.ext" ... when
    // that is taken; returns the name it got.
    std::optional<std::string> publish(StagedFile& staged, std::string_view user,
                                       std::string_view safeName) const;

    std::vector<StoredFile> list(std::string_view user) const;
    // A stored regular file for reading; never follows a link out of the store.
    UniqueFd open(std::string_view user, std::string_view name) const;

    const std::filesystem::path& root() const { return m_root; }

private:
    UniqueFd openUserFolder(std::string_view user, bool create) const;

    std::filesystem::path m_root;
    // Opened once: a link put in its place later changes nothing. Locked for as long as it is
    // open.
    UniqueFd m_staging;
};

} // namespace trelvo::standin

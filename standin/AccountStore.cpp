/*
 * Keeps accounts in one text file and answers whether a name and password belong together. An add
 * validates its input, hashes the password and then, under one exclusive lock, reads the file,
 * looks for the name and appends a line; verify and users read under a shared lock. Accounts are
 * not cached in memory, so the file and its lock are what separate processes share. The
 * constructor must run first, as it initialises libsodium and makes the decoy hash that verify
 * falls back on.
 */
#include "standin/AccountStore.h"

#include "standin/SafeFileName.h"
#include "upload/platform/UniqueFd.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::standin {
namespace {

struct Account {
    std::string user;
    std::string hash;
};

// An empty file gives an empty string, while nullopt means a read failed, so callers can tell no
// accounts from no answer.
std::optional<std::string> ReadAll(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

// Splits each line at its first colon and drops a line that has none or whose name is invalid:
// "ann:h1\nbad\n" gives one account, ann with hash h1. A last line without a newline is still
// taken.
std::vector<Account> ParseAccounts(std::string_view text) {
    std::vector<Account> accounts;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !IsValidUserName(line.substr(0, colon))) {
            continue;
        }
        accounts.push_back(
            {std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    return accounts;
}

// Readers share the lock; the one writer holds it alone while it checks and appends.
std::optional<std::vector<Account>> LoadLocked(int fd) {
    // Reading starts at the beginning wherever the offset stands; add can still append afterwards,
    // since O_APPEND moves each write to the end.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return std::nullopt;
    }
    const auto text = ReadAll(fd);
    if (!text) {
        return std::nullopt;
    }
    return ParseAccounts(*text);
}

std::optional<std::vector<Account>> Load(const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A file not made yet means there are no accounts; other open failures are passed on as
        // nullopt.
        if (errno == ENOENT) {
            return std::vector<Account>{};
        }
        return std::nullopt;
    }
    if (::flock(fd.get(), LOCK_SH) != 0) {
        return std::nullopt;
    }
    return LoadLocked(fd.get());
}

// The string libsodium fills in carries its own salt and cost settings and ends in a zero byte, so
// it can be stored as text, and accounts hashed under another HashCost still verify.
std::optional<std::string> Hash(std::string_view password, HashCost cost) {
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    const auto ops = cost == HashCost::Interactive ? crypto_pwhash_OPSLIMIT_INTERACTIVE
                                                   : crypto_pwhash_OPSLIMIT_MIN;
    const auto mem = cost == HashCost::Interactive ? crypto_pwhash_MEMLIMIT_INTERACTIVE
                                                   : crypto_pwhash_MEMLIMIT_MIN;
    if (crypto_pwhash_str(hash.data(), password.data(), password.size(), ops, mem) != 0) {
        return std::nullopt;
    }
    return std::string(hash.data());
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

} // namespace

AccountStore::AccountStore(std::filesystem::path file, HashCost cost)
    : m_file(std::move(file))
    , m_cost(cost) {
    // A result of 1 means libsodium was initialised before, so a second store in the process is
    // fine.
    if (sodium_init() < 0) {
        std::abort(); // no safe way to hash or check a password without it
    }
    std::array<unsigned char, 16> random{};
    randombytes_buf(random.data(), random.size());
    auto decoy =
        Hash(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()), m_cost);
    // Without memory for a hash no login can be checked either; an empty decoy never matches.
    m_decoyHash = decoy.value_or(std::string());
}

AddAccountResult AccountStore::add(std::string_view user, std::string_view password) const {
    if (!IsValidUserName(user)) {
        return AddAccountResult::InvalidName;
    }
    // The bounds count bytes, not characters, and include both ends: four two-byte letters make 8
    // and pass.
    if (password.size() < MinPasswordBytes || password.size() > MaxPasswordBytes) {
        return AddAccountResult::InvalidPassword;
    }
    // Hash before taking the lock: it is the slow part.
    const auto hash = Hash(password, m_cost);
    if (!hash) {
        return AddAccountResult::StorageError;
    }

    // The lock is held from here through the append, so two adds of one name cannot both find it
    // free.
    const UniqueFd fd(::open(m_file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0) {
        return AddAccountResult::StorageError;
    }
    const auto accounts = LoadLocked(fd.get());
    if (!accounts) {
        return AddAccountResult::StorageError;
    }
    for (const auto& account : *accounts) {
        if (account.user == user) {
            return AddAccountResult::Exists;
        }
    }
    std::string line(user);
    line.append(":").append(*hash).append("\n");
    // Added is reported only after fsync succeeds, not when the line is merely buffered by the
    // system.
    if (!WriteAll(fd.get(), line) || ::fsync(fd.get()) != 0) {
        return AddAccountResult::StorageError;
    }
    return AddAccountResult::Added;
}

bool AccountStore::verify(std::string_view user, std::string_view password) const {
    const auto accounts = Load(m_file);
    // Starting from the decoy makes an unknown name, or a file that could not be read, still cost
    // a full hash check.
    const std::string* hash = &m_decoyHash;
    bool known = false;
    if (accounts) {
        for (const auto& account : *accounts) {
            if (account.user == user) {
                hash = &account.hash;
                known = true;
                break;
            }
        }
    }
    // This runs before known is looked at: folded into the return after known, it would be skipped
    // for unknown names, and they would be answered faster.
    const bool matches =
        crypto_pwhash_str_verify(hash->c_str(), password.data(), password.size()) == 0;
    return known && matches;
}

std::vector<std::string> AccountStore::users() const {
    std::vector<std::string> names;
    if (const auto accounts = Load(m_file)) {
        for (const auto& account : *accounts) {
            names.push_back(account.user);
        }
    }
    return names;
}

// The texts repeat the limits that add enforces, so they must change along with them. The views
// point at string literals and stay valid.
std::string_view Describe(AddAccountResult result) {
    switch (result) {
    case AddAccountResult::Added:
        return "The account was created.";
    case AddAccountResult::Exists:
        return "An account of that name exists already.";
    case AddAccountResult::InvalidName:
        return "A user name is 1 to 64 letters, digits, '.', '_' or '-', and does not start with "
               "'.' or '-'.";
    case AddAccountResult::InvalidPassword:
        return "A password is 8 to 1024 bytes long.";
    case AddAccountResult::StorageError:
        return "The account could not be saved.";
    }
    return {};
}

} // namespace trelvo::standin

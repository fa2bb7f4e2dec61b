#pragma once
// The stand-in's accounts: one file of "user:hash" lines, each hash made by
// libsodium's crypto_pwhash_str. The file is read afresh for every check, so
// an account added from the command line counts at once in a running server.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::standin {

// Interactive is what a real service would use; Minimum keeps tests quick.
enum class HashCost { Interactive, Minimum };

enum class AddAccountResult { Added, Exists, InvalidName, InvalidPassword, StorageError };

inline constexpr std::size_t MinPasswordBytes = 8;
inline constexpr std::size_t MaxPasswordBytes = 1024;

class AccountStore {
public:
    explicit AccountStore(std::filesystem::path file, HashCost cost = HashCost::Interactive);

    AddAccountResult add(std::string_view user, std::string_view password) const;
    // Takes about as long for an unknown user as for a wrong password.
    bool verify(std::string_view user, std::string_view password) const;
    std::vector<std::string> users() const;

    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
    HashCost m_cost;
    std::string m_decoyHash; // checked against when the user is unknown
};

// What an AddAccountResult means, for the account page and the command line.
std::string_view Describe(AddAccountResult result);

} // namespace trelvo::standin

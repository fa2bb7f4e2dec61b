/*
 * Runs the account store against a real file in a temporary folder and looks at the result from
 * two sides: what the store answers, and what bytes and permissions are on the disk. The fixture
 * builds a new folder and store for each test, so no account carries over to the next. One test
 * opens a second store on the same file, and another adds accounts from several threads at once.
 */
#include "standin/AccountStore.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningStandin.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace trelvo::standin {
namespace {

class AccountStoreTest : public testing::Test {
protected:
    std::filesystem::path file() const {
        return std::filesystem::path(m_dir.path()) / "store.accounts";
    }

    // Must stay above m_accounts: members are built in this order, and the store's initializer
    // calls file(), which reads this path.
    test::TempDir m_dir;
    AccountStore m_accounts{file(), HashCost::Minimum};
};

TEST_F(AccountStoreTest, ChecksTheLoginAgainstAHashedPassword) {
    ASSERT_EQ(m_accounts.add("ann", "correct horse"), AddAccountResult::Added);

    EXPECT_TRUE(m_accounts.verify("ann", "correct horse"));
    EXPECT_FALSE(m_accounts.verify("ann", "correct horsE"));
    EXPECT_FALSE(m_accounts.verify("ann", ""));
    EXPECT_FALSE(m_accounts.verify("bob", "correct horse"));
    EXPECT_FALSE(m_accounts.verify("", ""));

    // An unreadable file becomes empty text, which passes the search below but fails the prefix
    // check after it.
    const std::string text = test::ReadFileBytes(file()).value_or("");
    EXPECT_EQ(text.find("correct horse"), std::string::npos) << "the password is never stored";
    EXPECT_TRUE(text.starts_with("ann:$argon2id$"));

    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AccountStoreTest, RefusesBadNamesShortPasswordsAndTakenNames) {
    EXPECT_EQ(m_accounts.add("../root", "long enough"), AddAccountResult::InvalidName);
    EXPECT_EQ(m_accounts.add("ann:x", "long enough"), AddAccountResult::InvalidName);
    EXPECT_EQ(m_accounts.add("ann", "short"), AddAccountResult::InvalidPassword);
    EXPECT_EQ(m_accounts.add("ann", std::string(MaxPasswordBytes + 1, 'x')),
              AddAccountResult::InvalidPassword);
    ASSERT_EQ(m_accounts.add("ann", "first password"), AddAccountResult::Added);
    EXPECT_EQ(m_accounts.add("ann", "second password"), AddAccountResult::Exists);
    EXPECT_TRUE(m_accounts.verify("ann", "first password"))
        << "a refused add leaves the account alone";
    EXPECT_EQ(m_accounts.users(), std::vector<std::string>{"ann"});
}

TEST_F(AccountStoreTest, SeesAccountsAddedElsewhereAtOnce) {
    // m_accounts was built before bob is added, so a list of accounts read once at construction
    // would miss him.
    const AccountStore other(file(), HashCost::Minimum);
    ASSERT_EQ(other.add("bob", "bobs password"), AddAccountResult::Added);
    EXPECT_TRUE(m_accounts.verify("bob", "bobs password"));
}

TEST_F(AccountStoreTest, KeepsEveryAccountWhenManyAreAddedAtOnce) {
    constexpr int Count = 8;
    std::vector<std::thread> threads;
    threads.reserve(Count);
    for (int i = 0; i < Count; ++i) {
        threads.emplace_back([this, i] {
            EXPECT_EQ(m_accounts.add("user" + std::to_string(i), "password" + std::to_string(i)),
                      AddAccountResult::Added);
            // Everyone races for one name too; exactly one wins.
            static_cast<void>(m_accounts.add("shared", "password" + std::to_string(i)));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto users = m_accounts.users();
    // Eight names of their own plus the shared one make 9: a lost write would give fewer, a second
    // shared entry more.
    EXPECT_EQ(users.size(), static_cast<std::size_t>(Count + 1));
    for (int i = 0; i < Count; ++i) {
        EXPECT_TRUE(m_accounts.verify("user" + std::to_string(i), "password" + std::to_string(i)));
    }
}

} // namespace
} // namespace trelvo::standin

#include "login/LoginStore.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sddl.h>
#include <vector>
#include <wincrypt.h>

namespace trelvo {
namespace {

struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
};

// The size counts the terminator, to match a REG_SZ value as stored: "bob" gives (3 + 1) * 2 = 8
// bytes. The vector starts out zeroed and the copy leaves its last unit alone, so an empty text
// gives two zero bytes.
std::vector<BYTE> BytesOf(std::wstring_view text) {
    std::vector<BYTE> bytes((text.size() + 1) * sizeof(wchar_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
    return bytes;
}

// Where the store keeps the login, from either build.
constexpr REGSAM LoginView = KEY_WOW64_32KEY;

// A scratch key under HKEY_LOCAL_MACHINE, in the registry view the store uses,
// removed with the fixture.
class RegistryLoginStoreTest : public testing::Test {
protected:
    RegistryLoginStoreTest()
        : m_name(L"ZQ-test-" + std::to_wstring(std::random_device{}()))
        , m_path(L"Software\\" + m_name)
        , m_store(HKEY_LOCAL_MACHINE, m_path) {}
    ~RegistryLoginStoreTest() override {
        for (const REGSAM view : std::array<REGSAM, 2>{KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            HKEY software = nullptr;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | view,
                                &software) == ERROR_SUCCESS) {
                ::RegDeleteTreeW(software, m_name.c_str());
                ::RegCloseKey(software);
            }
        }
    }

    std::optional<RawValue> raw(const wchar_t* name, REGSAM view = LoginView) const {
        return rawAt(m_path, name, view);
    }

    // Takes the path and view from the caller, so that a test can look outside the place the store
    // uses. A missing key, a missing value and a failed read all give nullopt.
    static std::optional<RawValue> rawAt(const std::wstring& path, const wchar_t* name,
                                         REGSAM view) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        RawValue value;
        DWORD size = 0;
        // The first call, without a buffer, only asks for the type and size; the second fetches
        // the bytes. A value of zero bytes succeeds as well and comes back with an empty vector,
        // which is different from nullopt.
        LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
        if (status == ERROR_SUCCESS) {
            value.bytes.resize(size);
            status = ::RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size);
        }
        ::RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::optional(value) : std::nullopt;
    }

    // Creates the key if no save has done so yet. A failed ASSERT here leaves only this helper,
    // not the test that called it.
    void setRaw(const wchar_t* name, DWORD type, const std::vector<BYTE>& bytes) const {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, nullptr, 0,
                                    KEY_WRITE | LoginView, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
        ::RegCloseKey(key);
    }

    // Replaces the access list and leaves the owner alone. The key must exist, since it is opened
    // and not created.
    void setSecurity(const wchar_t* sddl) const {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        HKEY key = nullptr;
        // The owner may always change the permissions.
        ASSERT_EQ(
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, WRITE_DAC | LoginView, &key),
            ERROR_SUCCESS);
        EXPECT_EQ(::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
        ::RegCloseKey(key);
        ::LocalFree(descriptor);
    }

    // Taken by value because DATA_BLOB wants a pointer to writable bytes. No extra entropy is
    // passed, so a blob protected with some does not open, and the flag makes the call fail where
    // it would otherwise show a prompt.
    static std::optional<std::vector<BYTE>> unprotect(std::vector<BYTE> blob) {
        DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
        DATA_BLOB out{};
        if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                  CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            return std::nullopt;
        }
        // Copied out before LocalFree, as DPAPI allocates the output and the caller must release
        // it.
        std::vector<BYTE> plain(out.pbData, out.pbData + out.cbData);
        ::LocalFree(out.pbData);
        return plain;
    }

    std::wstring m_name;
    std::wstring m_path;
    LoginStore m_store;
};

TEST_F(RegistryLoginStoreTest, FirstStartLoadsNothing) {
    EXPECT_EQ(m_store.load(), SavedLogin{});
    // The default store is only asked where it points. Load and save are not called on it, because
    // its key is not a scratch key.
    EXPECT_EQ(LoginStore().keyPath(), L"Software\\ZQ");
    EXPECT_EQ(LoginStore().root(), HKEY_LOCAL_MACHINE);
}

TEST_F(RegistryLoginStoreTest, SavesTheNamedValuesInTheirTypesAndLoadsThemBack) {
    ASSERT_TRUE(m_store.save(u"alice", u"s3cret"));

    const auto user = raw(L"u");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(user->bytes, BytesOf(L"alice")); // 12 bytes: five characters and the terminator

    const auto password = raw(L"p");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->type, static_cast<DWORD>(REG_BINARY));
    // BytesOf gives 14 bytes here. The search drops the last two, the terminator, so it would also
    // find the text stored without one.
    const auto clear = BytesOf(L"s3cret");
    EXPECT_EQ(
        std::search(password->bytes.begin(), password->bytes.end(), clear.begin(), clear.end() - 2),
        password->bytes.end())
        << "the password must not be stored in the clear";
    EXPECT_EQ(unprotect(password->bytes), clear); // its code units and one zero unit

    EXPECT_EQ(m_store.load(), (SavedLogin{u"alice", u"s3cret"}));
}

// Saved whole; loaded only up to the 259 units of the old fixed buffers.
TEST_F(RegistryLoginStoreTest, ValuesOfEveryLengthAndScriptRoundTripWithinTheBound) {
    const std::u16string cases[] = {
        u"",
        std::u16string(130, u'a'),
        std::u16string(259, u'b'),
        std::u16string(260, u'c'),
        std::u16string(5000, u'd'),
        u"\u00c4rger \u65e5\u672c \U0001F600",
    };
    for (const auto& value : cases) {
        ASSERT_TRUE(m_store.save(value, value + u"!"));
        EXPECT_EQ(raw(L"u")->bytes.size(), 2 * value.size() + 2);
        const auto loaded = [](const std::u16string& text) {
            return text.size() <= MaxLoginUnits ? text : std::u16string();
        };
        EXPECT_EQ(m_store.load(), (SavedLogin{loaded(value), loaded(value + u"!")}))
            << value.size();
    }
    ASSERT_TRUE(m_store.save(u"", u""));
    EXPECT_EQ(unprotect(raw(L"p")->bytes), BytesOf(L"")); // a lone zero unit
    EXPECT_EQ(m_store.load(), SavedLogin{});
}

// Values larger than any login are never read, whatever they hold.
TEST_F(RegistryLoginStoreTest, ValuesPastTheirBoundAreNotRead) {
    setRaw(L"u", REG_SZ, BytesOf(std::wstring(100000, L'u')));
    setRaw(L"p", REG_BINARY, std::vector<BYTE>(64 * 1024 + 1, 0x5a));
    EXPECT_EQ(m_store.load(), SavedLogin{});
    setRaw(L"u", REG_SZ, BytesOf(L"bob"));
    setRaw(L"p", REG_SZ, BytesOf(std::wstring(260, L'p')));
    EXPECT_EQ(m_store.load(), (SavedLogin{u"bob", u""}));
}

TEST_F(RegistryLoginStoreTest, APlainStringPasswordIsReadAndTheNextSaveProtectsIt) {
    setRaw(L"u", REG_SZ, BytesOf(L"bob"));
    setRaw(L"p", REG_SZ, BytesOf(L"plain"));
    EXPECT_EQ(m_store.load(), (SavedLogin{u"bob", u"plain"}));

    ASSERT_TRUE(m_store.save(u"bob", u"plain"));
    // The save must replace the type along with the bytes, or the protected blob would be labelled
    // as text.
    EXPECT_EQ(raw(L"p")->type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(m_store.load(), (SavedLogin{u"bob", u"plain"}));
}

TEST_F(RegistryLoginStoreTest, APasswordThatCannotBeUnprotectedStaysEmptyAndTheUserNameStillLoads) {
    ASSERT_TRUE(m_store.save(u"carol", u"pw"));
    // The user name saved here stays in place for the whole test; only the password value is
    // overwritten below.
    const auto good = raw(L"p")->bytes;

    // Protected with another secret, as a blob from another machine is.
    auto clear = BytesOf(L"pw");
    DATA_BLOB in{static_cast<DWORD>(clear.size()), clear.data()};
    // DPAPI needs the same entropy again to unprotect, so this blob is well formed and still does
    // not open without it.
    std::string otherMachine = "another machine";
    DATA_BLOB entropy{static_cast<DWORD>(otherMachine.size()),
                      reinterpret_cast<BYTE*>(otherMachine.data())};
    DATA_BLOB out{};
    ASSERT_TRUE(::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &out));
    const std::vector<BYTE> foreign(out.pbData, out.pbData + out.cbData);
    ::LocalFree(out.pbData);

    auto damaged = good;
    if (!damaged.empty()) {
        // XOR with a nonzero value is sure to change the byte, and DPAPI's integrity check covers
        // the blob.
        damaged[damaged.size() - 1] ^= 0x5a; // the blob's signature
    }
    auto truncated = good;
    truncated.resize(good.size() / 2);

    const std::pair<const char*, std::vector<BYTE>> blobs[] = {
        {"foreign", foreign}, {"damaged", damaged}, {"truncated", truncated}, {"empty", {}}};
    for (const auto& [name, blob] : blobs) {
        setRaw(L"p", REG_BINARY, blob);
        EXPECT_EQ(m_store.load(), (SavedLogin{u"carol", u""})) << name;
    }
    // A type that is neither text nor binary must also leave the password empty without losing the
    // user name.
    setRaw(L"p", REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(m_store.load(), (SavedLogin{u"carol", u""}));
}

TEST_F(RegistryLoginStoreTest, WithoutTheRightToWriteNothingIsSavedAndEarlierValuesStillLoad) {
    // This save also creates the key that setSecurity opens.
    ASSERT_TRUE(m_store.save(u"admin-saved", u"pw"));

    // Everyone may read the key and no one may write it, as HKEY_LOCAL_MACHINE
    // is for a user who is not an administrator.
    setSecurity(L"D:P(A;;KR;;;WD)");
    // The P in the string above blocks entries inherited from the parent key, which could still
    // grant writing.
    EXPECT_EQ(m_store.save(u"mallory", u"other").failure, LoginSaveFailure::NeedsRights);
    EXPECT_FALSE(SaveLogin(u"mallory", u"other", m_store));
    EXPECT_EQ(m_store.load(), (SavedLogin{u"admin-saved", u"pw"}));
    // Gives full access back, without which the destructor could not delete the key.
    setSecurity(L"D:P(A;;KA;;;WD)");
}

// Both builds share one saved login: the one a 32-bit build has always kept,
// which on 64-bit Windows lies under Software\\WOW6432Node. A 64-bit build
// must neither write it elsewhere nor miss one saved there.
TEST_F(RegistryLoginStoreTest, BothBuildsKeepTheLoginInThe32BitView) {
    SaveLogin(u"dave", u"pw", m_store);
    EXPECT_TRUE(raw(L"u", KEY_WOW64_32KEY));
    // Only a 64-bit process is sure to have two separate views. On 32-bit Windows both flags lead
    // to the same key, and the first check would fail.
    if (sizeof(void*) == 8) {
        EXPECT_FALSE(raw(L"u", KEY_WOW64_64KEY)) << "the 64-bit view must stay untouched";
        // Goes by the literal path with no view flag, so the proof does not rest on the flag the
        // fixture itself uses.
        const auto seenBy32Bit = rawAt(L"Software\\WOW6432Node\\" + m_name, L"u", 0);
        ASSERT_TRUE(seenBy32Bit) << "a 32-bit build would not find it";
        EXPECT_EQ(seenBy32Bit->bytes, BytesOf(L"dave"));
    }
    EXPECT_EQ(LoadSavedLogin(m_store), (SavedLogin{u"dave", u"pw"}));
}

// A login that a 32-bit build saved before this build existed: written by its
// plain calls, with no view named.
TEST_F(RegistryLoginStoreTest, ALoginSavedByA32BitBuildLoads) {
    // A 32-bit process on 64-bit Windows is redirected without asking, so it uses the plain path;
    // a 64-bit process has to spell out the redirected one.
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(
                  HKEY_LOCAL_MACHINE,
                  (sizeof(void*) == 8 ? L"Software\\WOW6432Node\\" + m_name : m_path).c_str(), 0,
                  nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const auto user = BytesOf(L"erin");
    const auto password = BytesOf(L"plain pw");
    ::RegSetValueExW(key, L"u", 0, REG_SZ, user.data(), static_cast<DWORD>(user.size()));
    ::RegSetValueExW(key, L"p", 0, REG_SZ, password.data(), static_cast<DWORD>(password.size()));
    ::RegCloseKey(key);
    EXPECT_EQ(m_store.load(), (SavedLogin{u"erin", u"plain pw"}));
}

// One saved login across the two builds, each in a process of its own: the
// 64-bit suite saves under the key TRELVO_SHARED_LOGIN_KEY names and the
// 32-bit suite loads it. The password crosses through machine-scope DPAPI as
// well as the registry. Only scripts/test-windows runs these, where Wine's
// 32-bit side runs (--gtest_also_run_disabled_tests).
constexpr std::u16string_view SharedUser = u"shared \u00e9ve";
constexpr std::u16string_view SharedPassword = u"pw of both builds";

std::wstring SharedKey() {
    // The variable may be unset, which gives null. That becomes an empty name, so the tests can
    // fail with a message.
    const wchar_t* key = ::_wgetenv(L"TRELVO_SHARED_LOGIN_KEY");
    return key != nullptr ? key : L"";
}

TEST(SharedLogin, DISABLED_SaveForTheOtherBuild) {
    const auto key = SharedKey();
    ASSERT_FALSE(key.empty()) << "TRELVO_SHARED_LOGIN_KEY names no key";
    // The key is left in place on purpose of the pair: the other process still has to read it.
    ASSERT_TRUE(LoginStore(HKEY_LOCAL_MACHINE, key).save(SharedUser, SharedPassword));
}

TEST(SharedLogin, DISABLED_LoadWhatTheOtherBuildSaved) {
    const auto key = SharedKey();
    ASSERT_FALSE(key.empty()) << "TRELVO_SHARED_LOGIN_KEY names no key";
    EXPECT_EQ(LoadSavedLogin(LoginStore(HKEY_LOCAL_MACHINE, key)),
              (SavedLogin{std::u16string(SharedUser), std::u16string(SharedPassword)}));
}

} // namespace
} // namespace trelvo

#include "login/LoginStore.h"

#include <algorithm>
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

std::vector<BYTE> BytesOf(std::wstring_view text) {
    std::vector<BYTE> bytes((text.size() + 1) * sizeof(wchar_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
    return bytes;
}

// A scratch key under HKEY_LOCAL_MACHINE, removed with the fixture.
class RegistryLoginStoreTest : public testing::Test {
protected:
    RegistryLoginStoreTest()
        : m_path(L"Software\\ZQ-test-" + std::to_wstring(std::random_device{}()))
        , m_store(HKEY_LOCAL_MACHINE, m_path) {}
    ~RegistryLoginStoreTest() override { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_path.c_str()); }

    std::optional<RawValue> raw(const wchar_t* name, REGSAM view = 0) const {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_READ | view, &key) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        RawValue value;
        DWORD size = 0;
        LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
        if (status == ERROR_SUCCESS) {
            value.bytes.resize(size);
            status = ::RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size);
        }
        ::RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::optional(value) : std::nullopt;
    }

    void setRaw(const wchar_t* name, DWORD type, const std::vector<BYTE>& bytes) const {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
        ::RegCloseKey(key);
    }

    void setSecurity(const wchar_t* sddl) const {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        HKEY key = nullptr;
        // The owner may always change the permissions.
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, WRITE_DAC, &key),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
        ::RegCloseKey(key);
        ::LocalFree(descriptor);
    }

    static std::optional<std::vector<BYTE>> unprotect(std::vector<BYTE> blob) {
        DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
        DATA_BLOB out{};
        if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                  CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            return std::nullopt;
        }
        std::vector<BYTE> plain(out.pbData, out.pbData + out.cbData);
        ::LocalFree(out.pbData);
        return plain;
    }

    std::wstring m_path;
    LoginStore m_store;
};

TEST_F(RegistryLoginStoreTest, FirstStartLoadsNothing) {
    EXPECT_EQ(m_store.load(), SavedLogin{});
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
    const auto clear = BytesOf(L"s3cret");
    EXPECT_EQ(
        std::search(password->bytes.begin(), password->bytes.end(), clear.begin(), clear.end() - 2),
        password->bytes.end())
        << "the password must not be stored in the clear";
    EXPECT_EQ(unprotect(password->bytes), clear); // its code units and one zero unit

    EXPECT_EQ(m_store.load(), (SavedLogin{u"alice", u"s3cret"}));
}

TEST_F(RegistryLoginStoreTest, ValuesOfEveryLengthAndScriptRoundTripWhole) {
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
        EXPECT_EQ(m_store.load(), (SavedLogin{value, value + u"!"})) << value.size();
    }
    ASSERT_TRUE(m_store.save(u"", u""));
    EXPECT_EQ(unprotect(raw(L"p")->bytes), BytesOf(L"")); // a lone zero unit
    EXPECT_EQ(m_store.load(), SavedLogin{});
}

TEST_F(RegistryLoginStoreTest, APlainStringPasswordIsReadAndTheNextSaveProtectsIt) {
    setRaw(L"u", REG_SZ, BytesOf(L"bob"));
    setRaw(L"p", REG_SZ, BytesOf(L"plain"));
    EXPECT_EQ(m_store.load(), (SavedLogin{u"bob", u"plain"}));

    ASSERT_TRUE(m_store.save(u"bob", u"plain"));
    EXPECT_EQ(raw(L"p")->type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(m_store.load(), (SavedLogin{u"bob", u"plain"}));
}

TEST_F(RegistryLoginStoreTest, APasswordThatCannotBeUnprotectedStaysEmptyAndTheUserNameStillLoads) {
    ASSERT_TRUE(m_store.save(u"carol", u"pw"));
    const auto good = raw(L"p")->bytes;

    // Protected with another secret, as a blob from another machine is.
    auto clear = BytesOf(L"pw");
    DATA_BLOB in{static_cast<DWORD>(clear.size()), clear.data()};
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
    setRaw(L"p", REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(m_store.load(), (SavedLogin{u"carol", u""}));
}

TEST_F(RegistryLoginStoreTest, WithoutTheRightToWriteNothingIsSavedAndEarlierValuesStillLoad) {
    ASSERT_TRUE(m_store.save(u"admin-saved", u"pw"));

    // Everyone may read the key and no one may write it, as HKEY_LOCAL_MACHINE
    // is for a user who is not an administrator.
    setSecurity(L"D:P(A;;KR;;;WD)");
    EXPECT_EQ(m_store.save(u"mallory", u"other").failure, LoginSaveFailure::NeedsRights);
    EXPECT_FALSE(SaveLogin(u"mallory", u"other", m_store));
    EXPECT_EQ(m_store.load(), (SavedLogin{u"admin-saved", u"pw"}));
    setSecurity(L"D:P(A;;KA;;;WD)");
}

TEST_F(RegistryLoginStoreTest, TheKeyLandsInTheRegistryViewOfTheProgramsOwnBitness) {
    SaveLogin(u"dave", u"pw", m_store);
    constexpr bool is32Bit = sizeof(void*) == 4;
    EXPECT_TRUE(raw(L"u", is32Bit ? KEY_WOW64_32KEY : KEY_WOW64_64KEY));
    EXPECT_FALSE(raw(L"u", is32Bit ? KEY_WOW64_64KEY : KEY_WOW64_32KEY));
    EXPECT_EQ(LoadSavedLogin(m_store), (SavedLogin{u"dave", u"pw"}));
}

} // namespace
} // namespace trelvo

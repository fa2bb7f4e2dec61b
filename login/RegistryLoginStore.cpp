#include "login/LoginStore.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <shlwapi.h>
#include <vector>
#include <wincrypt.h>

namespace trelvo {
namespace {

constexpr std::wstring_view UserNameValue = L"u";
constexpr std::wstring_view PasswordValue = L"p";

struct KeyCloser {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Blobs from CryptProtectData and CryptUnprotectData belong to LocalAlloc.
struct BlobFree {
    void operator()(BYTE* data) const { ::LocalFree(data); }
};
using UniqueBlob = std::unique_ptr<BYTE, BlobFree>;

// The shell's functions say LSTATUS or DWORD depending on the headers.
template <typename Status> bool Succeeded(Status status) {
    return static_cast<DWORD>(status) == static_cast<DWORD>(ERROR_SUCCESS);
}

struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
};

// Both builds keep the login in the 32-bit view, where a 32-bit build has
// always kept it on 64-bit Windows, so that either build finds what the other
// saved.
constexpr REGSAM LoginView = KEY_WOW64_32KEY;

UniqueKey OpenForReading(HKEY root, const std::wstring& keyPath) {
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE | LoginView, &opened) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    return UniqueKey(opened);
}

// The largest values read: a string of MaxLoginUnits and its zero unit, and
// a protected blob far larger than any such password needs. The registry's
// word for a size is not trusted with an allocation beyond these.
constexpr DWORD MaxTextBytes = static_cast<DWORD>((MaxLoginUnits + 1) * sizeof(wchar_t));
constexpr DWORD MaxBlobBytes = 64 * 1024;

DWORD LimitFor(DWORD type) {
    return type == REG_BINARY ? MaxBlobBytes : MaxTextBytes;
}

// One value of no more than its type's limit: SHQueryValueExW tells the type
// and size, then reads. A value that grows in between is looked at again; one
// over the limit is not read at all.
std::optional<Value> ReadValue(HKEY key, std::wstring_view name) {
    const std::wstring valueName(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = REG_NONE;
        DWORD size = 0;
        if (!Succeeded(::SHQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size)) ||
            size > LimitFor(type)) {
            return std::nullopt;
        }
        Value value;
        // Room for a terminator the value itself may lack.
        value.bytes.assign(static_cast<std::size_t>(size) + sizeof(wchar_t), 0);
        DWORD got = size;
        const auto status = ::SHQueryValueExW(key, valueName.c_str(), nullptr, &value.type,
                                              value.bytes.data(), &got);
        if (static_cast<DWORD>(status) == static_cast<DWORD>(ERROR_MORE_DATA)) {
            continue;
        }
        if (!Succeeded(status) || got > LimitFor(value.type)) {
            return std::nullopt;
        }
        value.bytes.resize(std::min<std::size_t>(got, value.bytes.size()));
        return value;
    }
    return std::nullopt;
}

// UTF-16LE code units up to the first zero unit, or to their end.
std::u16string TextOf(const BYTE* data, std::size_t size) {
    std::u16string text(size / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), data, text.size() * sizeof(char16_t));
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

// What is longer than anyone types is not loaded.
std::u16string Loadable(std::u16string text) {
    if (text.size() > MaxLoginUnits) {
        ::SecureZeroMemory(text.data(), text.size() * sizeof(char16_t));
        return {};
    }
    return text;
}

std::u16string Unprotect(std::vector<BYTE>& blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    if (::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                             &out) == 0) {
        return {};
    }
    const UniqueBlob plain(out.pbData);
    std::u16string password = TextOf(out.pbData, out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    return Loadable(std::move(password));
}

void SetValue(HKEY key, std::wstring_view name, DWORD type, const BYTE* data, std::size_t size) {
    const std::wstring valueName(name);
    // The result is not looked at: a value that cannot be written stays as it was.
    ::RegSetValueExW(key, valueName.c_str(), 0, type, data, static_cast<DWORD>(size));
}

} // namespace

LoginStore::LoginStore(HKEY root, std::wstring keyPath)
    : m_root(root)
    , m_keyPath(std::move(keyPath)) {}

SavedLogin LoginStore::load() const {
    SavedLogin login;
    const UniqueKey key = OpenForReading(m_root, m_keyPath);
    if (!key) {
        return login;
    }
    if (const auto user = ReadValue(key.get(), UserNameValue)) {
        login.userName = Loadable(TextOf(user->bytes.data(), user->bytes.size()));
    }
    if (auto password = ReadValue(key.get(), PasswordValue)) {
        if (password->type == REG_BINARY) {
            login.password = Unprotect(password->bytes);
        } else if (password->type == REG_SZ) {
            login.password = Loadable(TextOf(password->bytes.data(), password->bytes.size()));
        }
        ::SecureZeroMemory(password->bytes.data(), password->bytes.size());
    }
    return login;
}

LoginSaveResult LoginStore::save(std::u16string_view userName, std::u16string_view password) const {
    HKEY opened = nullptr;
    if (const LSTATUS status =
            ::RegCreateKeyExW(m_root, m_keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | LoginView, nullptr, &opened, nullptr);
        status != ERROR_SUCCESS) {
        // Without the right to write under HKEY_LOCAL_MACHINE the key cannot be
        // opened; the manifest's invoker level keeps virtualisation from hiding that.
        return {status == ERROR_ACCESS_DENIED ? LoginSaveFailure::NeedsRights
                                              : LoginSaveFailure::Unwritable};
    }
    const UniqueKey key(opened);

    // Each value with its one zero unit: 2 x characters + 2 bytes.
    const std::u16string user(userName);
    SetValue(key.get(), UserNameValue, REG_SZ, reinterpret_cast<const BYTE*>(user.c_str()),
             (user.size() + 1) * sizeof(char16_t));

    std::u16string plain(password);
    DATA_BLOB in{static_cast<DWORD>((plain.size() + 1) * sizeof(char16_t)),
                 reinterpret_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    const bool protectedOk =
        ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                           CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out) != 0;
    ::SecureZeroMemory(plain.data(), plain.size() * sizeof(char16_t));
    if (protectedOk) {
        const UniqueBlob blob(out.pbData);
        SetValue(key.get(), PasswordValue, REG_BINARY, out.pbData, out.cbData);
    }
    return {};
}

} // namespace trelvo

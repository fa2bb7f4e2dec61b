#pragma once
// The saved login on Windows: the service account's user name and password,
// remembered machine-wide under HKEY_LOCAL_MACHINE "Software\\ZQ":
//   u  REG_SZ, the user name;
//   p  REG_BINARY, the password's UTF-16LE code units and one zero unit,
//      protected with CryptProtectData for this machine (any process on it can
//      unprotect them, no other machine can). A REG_SZ "p" holds the password
//      itself and is read as such; the next save replaces it.
// A 32-bit process reaches the 32-bit view of the registry, a 64-bit one the
// 64-bit view. A user who may not write under HKEY_LOCAL_MACHINE saves nothing,
// silently; what an administrator saved still loads.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <ostream>
#include <string>
#include <string_view>
#include <windows.h>

namespace trelvo::win32 {

inline constexpr std::wstring_view LoginKeyPath = L"Software\\ZQ";
inline constexpr std::wstring_view UserNameValue = L"u";
inline constexpr std::wstring_view PasswordValue = L"p";

struct SavedLogin {
    std::wstring userName;
    std::wstring password;

    friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

// For test failure messages: the lengths only, never the password.
void PrintTo(const SavedLogin& login, std::ostream* out);

class RegistryLoginStore {
public:
    // The root and key are arguments so that tests use a scratch key.
    explicit RegistryLoginStore(HKEY root = HKEY_LOCAL_MACHINE,
                                std::wstring keyPath = std::wstring(LoginKeyPath));

    // What was saved, whole; a value that cannot be read, or a password that
    // cannot be unprotected here, comes back empty.
    SavedLogin load() const;

    // Writes "u", then "p" when the protection succeeds; a failed write of
    // one value leaves it as it was. False when the key cannot be opened for
    // writing, and then nothing is saved.
    bool save(std::wstring_view userName, std::wstring_view password) const;

    HKEY root() const { return m_root; }
    const std::wstring& keyPath() const { return m_keyPath; }

private:
    HKEY m_root;
    std::wstring m_keyPath;
};

// The dialog fills its login fields from this when it starts.
SavedLogin LoadSavedLogin(const RegistryLoginStore& store = RegistryLoginStore());

// The Upload command calls this when the save-login box is checked. It never
// reports a failure: the upload goes on with the values in the fields.
void SaveLogin(std::wstring_view userName, std::wstring_view password,
               const RegistryLoginStore& store = RegistryLoginStore());

} // namespace trelvo::win32

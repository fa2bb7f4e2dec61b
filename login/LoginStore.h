#pragma once
// The saved login: the service account's user name and password, remembered
// machine-wide from one run to the next. Every front end uses this one store;
// where it keeps the login depends on the system.
//
// Windows: the registry, under HKEY_LOCAL_MACHINE "Software\\ZQ":
//   u  REG_SZ, the user name;
//   p  REG_BINARY, the password's UTF-16LE code units and one zero unit,
//      protected with CryptProtectData for this machine (any process on it can
//      unprotect them, no other machine can).
// Both the 32-bit and the 64-bit build keep it in the 32-bit view of the
// registry (Software\\WOW6432Node\\ZQ to a 64-bit process that names no view),
// so that either finds a login the other saved.
//
// Elsewhere: the INI file <folder>/Software/ZQ.conf, written with QSettings
// and read the way QSettings reads it (see IniValues.h): each part of the
// key path "Software\\ZQ" but the last is a folder, the last is the file
// (organisation "Software", application "ZQ" in QSettings' system scope). In
// its [General] group:
//   u  the user name, a string;
//   p  the password sealed for this machine, a byte array: a 24-byte nonce and
//      the secretbox of the password's UTF-16LE code units and one zero unit.
// The sealing key is a BLAKE2b hash of a fixed context and the machine's
// identity, so any process on this machine can read the password back and a
// copy taken to another machine cannot. The file is readable by every user
// and writable by its owner.
//
// A file that another user than root or the one who runs the program owns,
// or that group or others may write, is not read at all: as ssh treats its
// configuration files, since anyone who can change it can send the user's
// next upload to an account of theirs. Nor is anything but a regular file (a
// FIFO, a device, a socket, a folder), which could keep the program waiting
// or feed it without end. The file is read a line at a time, never more than
// MaxStoreFileBytes of it, and a line longer than MaxStoreLineBytes is passed
// over: whatever the file holds, reading it takes little time and memory.
//
// On both, a user name or password longer than MaxLoginUnits is not loaded:
// no one types one, so such a value is damage or a trap, and it is never
// sent.
//
// On both, a "p" that is a string holds the password itself and is read as
// such; the next save replaces it with the protected form. A user who may not
// write the store saves nothing and is told why; what an administrator saved
// still loads.

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace trelvo {

// Why a login could not be saved at all.
enum class LoginSaveFailure {
    None,
    NeedsRights, // the machine-wide store may only be written by an administrator
    Unwritable,  // the store is damaged or in the way of something else
};

// What a save came to; true when the store was written.
struct LoginSaveResult {
    LoginSaveFailure failure = LoginSaveFailure::None;

    explicit operator bool() const { return failure == LoginSaveFailure::None; }
};

// The login as the store keeps it: UTF-16 code units, exactly as typed.
struct SavedLogin {
    std::u16string userName;
    std::u16string password;

    friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

// For test failure messages: the lengths only, never the password.
void PrintTo(const SavedLogin& login, std::ostream* out);

// The text in UTF-8, for the command line; a lone surrogate becomes U+FFFD.
std::string Utf8Of(std::u16string_view text);

#ifdef _WIN32
inline constexpr std::wstring_view LoginKeyPath = L"Software\\ZQ";
#endif

// The longest user name or password loaded, in UTF-16 code units.
inline constexpr std::size_t MaxLoginUnits = 259;
#ifndef _WIN32
inline constexpr std::size_t MaxStoreFileBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t MaxStoreLineBytes = std::size_t{64} * 1024;
#endif

// Names another folder for the store where it is a file, so that a demo or a
// tester leaves the machine's saved login alone; unset or empty, the system's.
inline constexpr std::string_view SettingsFolderVariable = "TRELVO_SETTINGS_DIR";

class LoginStore {
public:
    // The store every program of this machine uses: the system's, or the
    // folder SettingsFolderVariable names. Windows keeps the registry's.
    static LoginStore fromEnvironment();

#ifdef _WIN32
    // The root and key are arguments so that tests use a scratch key.
    explicit LoginStore(HKEY root = HKEY_LOCAL_MACHINE,
                        std::wstring keyPath = std::wstring(LoginKeyPath));

    HKEY root() const {
        return m_root;
    }
    const std::wstring& keyPath() const {
        return m_keyPath;
    }
#else
    // The system configuration folder, "/etc/xdg".
    static std::filesystem::path systemFolder();

    // An empty `machineIdPath` means this machine's identity: /etc/machine-id,
    // then /var/lib/dbus/machine-id.
    explicit LoginStore(std::filesystem::path folder = systemFolder(),
                        std::filesystem::path machineIdPath = {});

    // <folder>/Software/ZQ.conf
    std::filesystem::path filePath() const;

    enum class Trust {
        Trusted,          // owned by root or this user, written by its owner only; or absent
        OtherOwner,       // another user owns it
        WritableByOthers, // its group or every user may write it
        NotRegularFile,   // a FIFO, device, socket or folder
    };
    // Whether the file may be read; load() gives an empty login when not.
    Trust trust() const;

    // What one reading of the file found, and what of it was passed over.
    struct Reading {
        Trust trust = Trust::Trusted; // when not trusted, nothing was read
        SavedLogin login;
        bool skippedLongLine = false;  // a line longer than MaxStoreLineBytes
        bool skippedLongValue = false; // a value longer than MaxLoginUnits
        bool cutShort = false;         // the file goes on beyond MaxStoreFileBytes
    };
    // One open of the file serves both the judgement and the reading.
    Reading read() const;
#endif

    // What was saved, whole; a value that cannot be read, or a password that
    // cannot be unprotected here, comes back empty.
    SavedLogin load() const;

    // Saves the user name, and the password when its protection succeeds;
    // otherwise the stored password is left as it was, and it is never written
    // in clear. A failed write of one value leaves it as it was. False, with
    // the reason, when the store cannot be written at all, and then nothing is
    // saved.
    LoginSaveResult save(std::u16string_view userName, std::u16string_view password) const;

private:
#ifdef _WIN32
    HKEY m_root;
    std::wstring m_keyPath;
#else
    std::filesystem::path m_folder;
    std::filesystem::path m_machineIdPath;
#endif
};

// The dialog fills its login fields from this when it starts.
SavedLogin LoadSavedLogin(const LoginStore& store = LoginStore());

// The Upload command calls this when the save-login box is checked. The upload
// goes on with the values in the fields whatever it returns.
LoginSaveResult SaveLogin(std::u16string_view userName, std::u16string_view password,
                          const LoginStore& store = LoginStore());

} // namespace trelvo

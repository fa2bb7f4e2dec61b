#pragma once
// The saved login: the service account's user name and password, remembered
// machine-wide from one run to the next.
//
// The store is the INI file <folder>/Software/ZQ.conf, written and read with
// QSettings: each part of the key path "Software\\ZQ" but the last is a folder,
// the last is the file (organisation "Software", application "ZQ" in QSettings'
// system scope). In its [General] group:
//   u  the user name, a string;
//   p  the password sealed for this machine, a byte array: a 24-byte nonce and
//      the secretbox of the password's UTF-16LE code units and one zero unit.
//      A "p" that is a string holds the password itself and is read as such.
// The sealing key is a BLAKE2b hash of a fixed context and the machine's
// identity, so any process on this machine can read the password back and a
// copy taken to another machine cannot. The file is readable by every user
// and writable by its owner; a user who may not write the folder saves nothing.

#include <QString>

namespace trelvo {

struct SavedLogin {
    QString userName;
    QString password;

    friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

class LoginStore {
public:
    // The system configuration folder, "/etc/xdg".
    static QString systemFolder();

    // An empty `machineIdPath` means this machine's identity: /etc/machine-id,
    // then /var/lib/dbus/machine-id.
    explicit LoginStore(QString folder = systemFolder(), QString machineIdPath = {});

    // <folder>/Software/ZQ.conf
    QString filePath() const;

    // What was saved; a value that cannot be read, or a password that cannot
    // be unsealed here, comes back empty.
    SavedLogin load() const;

    // Saves the user name, and the password when this machine's identity is
    // known and the seal succeeds; otherwise the stored password is left as it
    // was. The password is never written unsealed. Silent; false when nothing
    // could be saved.
    bool save(const QString& userName, const QString& password) const;

private:
    QString m_folder;
    QString m_machineIdPath;
};

// The dialog fills its login fields from this when it starts.
SavedLogin LoadSavedLogin(const LoginStore& store = LoginStore());

// The Upload command calls this when the save-login box is checked. It never
// reports a failure: the upload goes on with the values in the fields.
void SaveLogin(const QString& userName, const QString& password,
               const LoginStore& store = LoginStore());

} // namespace trelvo

#include "login/IniValues.h"
#include "login/LoginStore.h"
#include "login/MachineId.h"
#include "login/StartFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtEndian>
#include <array>
#include <cerrno>
#include <optional>
#include <sodium.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace trelvo {

namespace {

const QString UserNameValue = QStringLiteral("u");
const QString PasswordValue = QStringLiteral("p");

// Changing this orphans every password saved so far.
constexpr std::string_view KeyContext = "TrelvoUI saved login: machine key v1\n";

// Every user may read the machine-wide login, only its owner may change it.
constexpr QFileDevice::Permissions StoreFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
    QFileDevice::ReadOther;
constexpr QFileDevice::Permissions StoreFolderPermissions =
    StoreFilePermissions | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// Bytes that held a secret are wiped before the memory goes back.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t size)
        : m_bytes(size) {}
    ~SecretBytes() { sodium_memzero(m_bytes.data(), m_bytes.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    unsigned char& operator[](std::size_t i) { return m_bytes[i]; }

private:
    std::vector<unsigned char> m_bytes;
};

QString pathText(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString textOf(std::u16string_view text) {
    return QStringView(text.data(), static_cast<qsizetype>(text.size())).toString();
}

bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The sealing key of this machine; invalid when its identity is unknown.
class MachineKey {
public:
    explicit MachineKey(const std::filesystem::path& machineIdPath) {
        if (!sodiumReady())
            return;
        const QByteArray id = ReadMachineId(
            machineIdPath.empty() ? SystemMachineIdPaths() : QStringList{pathText(machineIdPath)});
        if (id.isEmpty())
            return;
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, m_key.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(KeyContext.data()),
                                  KeyContext.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(id.constData()),
                                  static_cast<unsigned long long>(id.size()));
        m_valid = crypto_generichash_final(&state, m_key.data(), m_key.size()) == 0;
        sodium_memzero(&state, sizeof state);
    }
    ~MachineKey() { sodium_memzero(m_key.data(), m_key.size()); }
    MachineKey(const MachineKey&) = delete;
    MachineKey& operator=(const MachineKey&) = delete;

    bool isValid() const { return m_valid; }
    const unsigned char* data() const { return m_key.data(); }

private:
    std::array<unsigned char, crypto_secretbox_KEYBYTES> m_key{};
    bool m_valid = false;
};

// The text as a fixed-size wide buffer held it: up to the first zero unit.
QString textUpToZero(const QString& text) {
    const qsizetype zero = text.indexOf(QChar(u'\0'));
    return zero < 0 ? text : text.left(zero);
}

// Nonce, then the secretbox of the UTF-16LE units and one zero unit.
QByteArray seal(const QString& password, const MachineKey& key) {
    const auto units = static_cast<std::size_t>(password.size());
    SecretBytes plain(2 * units + 2);
    for (std::size_t i = 0; i < units; ++i)
        qToLittleEndian(password.utf16()[i], &plain[2 * i]);
    plain[2 * units] = 0;
    plain[2 * units + 1] = 0;

    QByteArray blob(static_cast<qsizetype>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                           plain.size()),
                    Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(),
                              nonce, key.data()) != 0)
        return {};
    return blob;
}

std::optional<QString> unseal(const QByteArray& blob, const MachineKey& key) {
    constexpr auto overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    const auto size = static_cast<std::size_t>(blob.size());
    if (size < overhead)
        return std::nullopt;
    SecretBytes plain(size - overhead);
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData());
    if (crypto_secretbox_open_easy(plain.data(), nonce + crypto_secretbox_NONCEBYTES,
                                   size - crypto_secretbox_NONCEBYTES, nonce, key.data()) != 0)
        return std::nullopt;

    QString password;
    for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
        const auto unit = qFromLittleEndian<char16_t>(&plain[i]);
        if (unit == 0)
            break;
        password.append(QChar(unit));
    }
    return password;
}

bool tooLong(const QString& text) {
    return static_cast<std::size_t>(text.size()) > MaxLoginUnits;
}

std::optional<QString> readText(const IniValue& value) {
    const auto* text = std::get_if<QString>(&value);
    if (text == nullptr)
        return std::nullopt;
    return textUpToZero(*text);
}

// The owner rule, and the kind of file, both of what fstat said.
LoginStore::Trust trustOf(const struct stat& info) {
    if (!S_ISREG(info.st_mode))
        return LoginStore::Trust::NotRegularFile;
    if (info.st_uid != 0 && info.st_uid != ::getuid())
        return LoginStore::Trust::OtherOwner;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return LoginStore::Trust::WritableByOthers;
    return LoginStore::Trust::Trusted;
}

// What was opened is judged by what fstat said of it. What cannot be opened
// is not read either way; the path's own stat only tells the user why (a
// socket cannot be opened at all).
LoginStore::Trust trustOf(const StartFile& file, const std::filesystem::path& path) {
    if (file.fd)
        return trustOf(file.info);
    struct stat info {};
    if (file.error == ENOENT || file.error == ENOTDIR || ::stat(path.c_str(), &info) != 0)
        return LoginStore::Trust::Trusted; // nothing there to be misled by
    return trustOf(info);
}

// Folders made here get the store's own permissions, whatever the umask.
// What stops a folder from being made: a parent the user may not write
// needs an administrator; anything else in the way is the store's own fault.
LoginSaveFailure makeFolder(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir())
        return LoginSaveFailure::None;
    if (info.exists() || info.isSymLink())
        return LoginSaveFailure::Unwritable;
    const QString parent = info.absolutePath();
    if (parent == info.absoluteFilePath())
        return LoginSaveFailure::Unwritable;
    if (const LoginSaveFailure failure = makeFolder(parent); failure != LoginSaveFailure::None)
        return failure;
    if (!QFileInfo(parent).isWritable())
        return LoginSaveFailure::NeedsRights;
    if (QDir().mkdir(path, StoreFolderPermissions))
        QFile::setPermissions(path, StoreFolderPermissions);
    // Another process may have made it in the meantime.
    return QFileInfo(path).isDir() ? LoginSaveFailure::None : LoginSaveFailure::Unwritable;
}

} // namespace

std::filesystem::path LoginStore::systemFolder() {
    return "/etc/xdg";
}

LoginStore::LoginStore(std::filesystem::path folder, std::filesystem::path machineIdPath)
    : m_folder(std::move(folder))
    , m_machineIdPath(std::move(machineIdPath)) {}

std::filesystem::path LoginStore::filePath() const {
    return m_folder / "Software" / "ZQ.conf";
}

LoginStore::Trust LoginStore::trust() const {
    // Followed through links, as the file is read.
    return trustOf(OpenStartFile(filePath()), filePath());
}

LoginStore::Reading LoginStore::read() const {
    Reading reading;
    const StartFile file = OpenStartFile(filePath());
    reading.trust = trustOf(file, filePath());
    if (!file.fd || reading.trust != Trust::Trusted)
        return reading;

    IniValues values({UserNameValue, PasswordValue});
    const LinesRead lines = ReadLines(file.fd.get(), {MaxStoreFileBytes, MaxStoreLineBytes},
                                      [&values](std::string_view line) { values.takeLine(line); });
    reading.skippedLongLine = lines.overlong > 0;
    reading.cutShort = lines.cutShort;

    const auto take = [&reading](const std::optional<QString>& text, std::u16string& into) {
        if (!text)
            return;
        if (tooLong(*text)) {
            reading.skippedLongValue = true;
            return;
        }
        into = text->toStdU16String();
    };
    take(readText(values.value(UserNameValue)), reading.login.userName);

    const IniValue& password = values.value(PasswordValue);
    if (const auto* sealed = std::get_if<QByteArray>(&password)) {
        if (const MachineKey key(m_machineIdPath); key.isValid())
            take(unseal(*sealed, key), reading.login.password);
    } else {
        take(readText(password), reading.login.password);
    }
    return reading;
}

SavedLogin LoginStore::load() const {
    return read().login;
}

LoginSaveResult LoginStore::save(std::u16string_view userName, std::u16string_view password) const {
    const QString path = pathText(filePath());
    const QFileInfo file(path);
    if (const LoginSaveFailure failure = makeFolder(file.absolutePath());
        failure != LoginSaveFailure::None)
        return {failure};
    // QSettings keeps changes that it failed to write in a cache shared by the
    // whole process, and later readers of the file in this process would see
    // them as saved: so what is bound to fail is not begun.
    if (!QFileInfo(file.absolutePath()).isWritable())
        return {LoginSaveFailure::NeedsRights};
    // QSettings reads the file whole before it writes it: what is not a
    // file of the size the store writes is not begun either.
    if (file.exists()) {
        const StartFile existing = OpenStartFile(filePath());
        if (!existing.isRegular() || existing.info.st_size < 0 ||
            static_cast<std::size_t>(existing.info.st_size) > MaxStoreFileBytes)
            return {LoginSaveFailure::Unwritable};
    }

    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(UserNameValue, textUpToZero(textOf(userName)));
    if (const MachineKey key(m_machineIdPath); key.isValid()) {
        const QByteArray sealed = seal(textUpToZero(textOf(password)), key);
        if (!sealed.isEmpty())
            settings.setValue(PasswordValue, sealed);
    }
    settings.sync();
    switch (settings.status()) {
    case QSettings::NoError:
        break;
    case QSettings::FormatError:
        // A damaged file is rewritten whole, but QSettings keeps reporting the
        // damage it read, which would hide a failed write: a second object on
        // the file reports afresh, and retries a write that did not happen.
        if (QSettings(path, QSettings::IniFormat).status() != QSettings::NoError)
            return {LoginSaveFailure::Unwritable};
        break;
    case QSettings::AccessError:
        return {file.exists() && !file.isWritable() ? LoginSaveFailure::NeedsRights
                                                    : LoginSaveFailure::Unwritable};
    default:
        return {LoginSaveFailure::Unwritable};
    }
    QFile::setPermissions(path, StoreFilePermissions);
    return {};
}

} // namespace trelvo

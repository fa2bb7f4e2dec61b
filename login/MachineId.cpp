#include "login/MachineId.h"

#include "login/StartFile.h"

#include <QFile>
#include <algorithm>

namespace trelvo {

namespace {

constexpr qsizetype IdLength = 32;

bool isWellFormed(const QByteArray& id) {
    // A first boot leaves "uninitialized" here; a key made from that would be
    // shared by every machine in the same state.
    return id.size() == IdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

} // namespace

QStringList SystemMachineIdPaths() {
    return {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
}

QByteArray ReadMachineId(const QStringList& paths) {
    for (const QString& path : paths) {
        // Only a file: a FIFO or a device in its place would hold the start.
        const StartFile file = OpenStartFile(QFile::encodeName(path).toStdString());
        if (!file.isRegular())
            continue;
        QFile opened;
        if (!opened.open(file.fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            continue;
        // Anything much longer than an identity is not one.
        const QByteArray bytes = opened.read(IdLength * 4 + 1);
        if (bytes.size() > IdLength * 4)
            continue;
        QByteArray id = bytes.trimmed().toLower();
        if (isWellFormed(id))
            return id;
    }
    return {};
}

} // namespace trelvo

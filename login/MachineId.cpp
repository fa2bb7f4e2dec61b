#include "login/MachineId.h"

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
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Anything much longer than an identity is not one.
        QByteArray id = file.read(IdLength * 4).trimmed().toLower();
        if (isWellFormed(id))
            return id;
    }
    return {};
}

} // namespace trelvo

#pragma once
// The identity of this machine, as systemd and D-Bus keep it: the root of the
// key that seals the saved password.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace trelvo {

// /etc/machine-id, then /var/lib/dbus/machine-id.
QStringList SystemMachineIdPaths();

// The first of `paths` that holds a well-formed identity (32 hex digits,
// surrounding white space ignored), or an empty array when none does.
QByteArray ReadMachineId(const QStringList& paths);

} // namespace trelvo

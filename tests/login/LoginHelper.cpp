// Another process for the saved-login tests: it saves, or tries to save as a
// user other than root, and tells what it saw. Passwords are derived from the
// user name ("<name>-pw") so that none travels on the command line.

#include "login/LoginStore.h"

#include <QString>
#include <QTextStream>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int CannotDropRights = 77;
constexpr uid_t Nobody = 65534;

QString passwordOf(const QString& name) {
    return name + QStringLiteral("-pw");
}

bool dropRootRights() {
    if (geteuid() != 0)
        return true;
    if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0 ||
        geteuid() != Nobody)
        return false;
    // A changed user makes the process undumpable, which the leak checker of
    // a sanitizer build needs it to be.
    prctl(PR_SET_DUMPABLE, 1);
    return true;
}

} // namespace

// save <folder> <machine-id> <name> <rounds>
// as-other-user <folder> <machine-id> <name>
int main(int argc, char* argv[]) {
    if (argc < 5)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const trelvo::LoginStore store(argv[2], argv[3]);
    const QString name = QString::fromLocal8Bit(argv[4]);

    if (mode == QLatin1String("save") && argc == 6) {
        const int rounds = QString::fromLocal8Bit(argv[5]).toInt();
        for (int i = 0; i < rounds; ++i) {
            if (!store.save(name.toStdU16String(), passwordOf(name).toStdU16String()))
                return 1;
        }
        return 0;
    }
    if (mode == QLatin1String("as-other-user")) {
        if (!dropRootRights())
            return CannotDropRights;
        QTextStream out(stdout);
        const trelvo::LoginSaveResult saved =
            store.save(name.toStdU16String(), passwordOf(name).toStdU16String());
        out << "saved " << static_cast<bool>(saved)
            << (saved.failure == trelvo::LoginSaveFailure::NeedsRights ? " needs-rights" : "")
            << '\n';
        const trelvo::SavedLogin login = store.load();
        const QString userName = QString::fromStdU16String(login.userName);
        out << "user " << userName << '\n';
        out << "password-matches "
            << (QString::fromStdU16String(login.password) == passwordOf(userName)) << '\n';
        return 0;
    }
    return 2;
}

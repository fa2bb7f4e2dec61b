/*
 * Saves and loads a user name and a password through an ini file, with the password sealed to a
 * machine identity that is read from a second file. A fixture makes a temporary folder with two
 * identity files, and the tests mostly build a new store object for each call, so what passes from
 * a save to a load passes through the file on disk. Results are checked against the login that
 * loads back, what QSettings reads from the same file, and raw bytes and permission bits. Two
 * tests run a helper program as a second process, and calls that might block on a FIFO run on a
 * thread with a time limit.
 */
#include "login/LoginStore.h"

#include "login/IniValues.h"
#include "login/MachineId.h"
#include "login/StartFile.h"
#include "upload/platform/UniqueFd.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace trelvo {

namespace {

// The store seen through Qt's text and path types, as these tests build them.
class TestStore {
public:
    // Both arguments are paths: machineId names the file that holds the identity, not the identity
    // itself. encodeName turns them into the bytes that the system's file calls take.
    TestStore(const QString& folder, const QString& machineId)
        : m_store(QFile::encodeName(folder).toStdString(),
                  QFile::encodeName(machineId).toStdString()) {}

    // Drops the reason for a failure; tests that check the reason call saveResult.
    bool save(const QString& userName, const QString& password) const {
        return static_cast<bool>(saveResult(userName, password));
    }
    LoginSaveResult saveResult(const QString& userName, const QString& password) const {
        // The UTF-16 units are passed on unchanged, so a length counted with QString::size() is
        // the length that the store is given.
        return m_store.save(userName.toStdU16String(), password.toStdU16String());
    }
    SavedLogin load() const { return m_store.load(); }
    LoginStore::Trust trust() const { return m_store.trust(); }
    const LoginStore& store() const { return m_store; }
    QString filePath() const { return QFile::decodeName(m_store.filePath().c_str()); }

private:
    LoginStore m_store;
};

SavedLogin loginOf(const QString& userName, const QString& password) {
    return {userName.toStdU16String(), password.toStdU16String()};
}

// The sealed value is this much longer than the text with its zero unit: an empty password, 2
// bytes of text, is stored as 42 bytes. The nonce takes bytes 0 to 23, the MAC 24 to 39, and the
// text follows.
constexpr qsizetype SealOverhead = 24 + 16; // nonce and MAC
constexpr QFileDevice::Permissions Mode0755 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
// Without the write bits no entry can be made, renamed or removed in the folder, while files in it
// can still be reached.
constexpr QFileDevice::Permissions Mode0555 = QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                              QFileDevice::ReadOther | QFileDevice::ExeOther;

// The newline belongs to the file and not to the identity, which is the 32 hex digits; tests that
// compare the identity trim it off.
const QByteArray MachineA = "0123456789abcdef0123456789abcdef\n";
const QByteArray MachineB = "fedcba9876543210fedcba9876543210\n";

// What a wide-character registry string of this text takes: its UTF-16 units and a zero unit.
qsizetype wideBytes(const QString& text) {
    // "alice" takes 2 * (5 + 1) = 12 bytes. A character outside the BMP is two units and so counts
    // 4 bytes.
    return 2 * (text.size() + 1);
}

QVariant rawValue(const TestStore& store, const QString& name) {
    // Goes around the store to show what QSettings finds in the file. A missing key gives an
    // invalid QVariant, which differs from a key with an empty value.
    return QSettings(store.filePath(), QSettings::IniFormat).value(name);
}

void setRawValue(const TestStore& store, const QString& name, const QVariant& value) {
    QSettings settings(store.filePath(), QSettings::IniFormat);
    settings.setValue(name, value);
    // setValue only changes the value in memory; sync writes the file, and only then does status()
    // tell whether that worked.
    settings.sync();
    // A failed assertion here leaves this helper only, and the calling test goes on with the
    // failure recorded.
    ASSERT_EQ(settings.status(), QSettings::NoError);
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts the low byte of each unit first, so U+20AC becomes ac 20. Tests search the file for these
// bytes as well as for UTF-8, so that a password stored as wide characters is noticed too.
QByteArray utf16le(const QString& text) {
    QByteArray bytes;
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xff));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// Written as an administrator writes it, whatever the umask: a store file
// that others may change would not be read.
bool writeFile(const QString& path, const QByteArray& bytes) {
    // Under a umask of 002 a new file would get mode 0664, which the store reports as
    // WritableByOthers; setting 0644 after the write rules that out.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() &&
           file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits. stat follows
    // links, and a path that cannot be examined gives 0, which matches none of the modes expected
    // here.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask belongs to the whole process, so it is changed for one block only and put back by the
// destructor, even when an assertion leaves the test early.
class ScopedUmask {
public:
    // umask sets the new mask and returns the one before it in a single call; there is no call
    // that only reads it.
    explicit ScopedUmask(mode_t mask)
        : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_old;
};

class LoginStoreTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The folder is named but not created: the first save has to make it, and the first-start
        // test relies on its absence.
        m_folder = m_dir.filePath(QStringLiteral("xdg"));
        m_machineA = m_dir.filePath(QStringLiteral("machine-a"));
        m_machineB = m_dir.filePath(QStringLiteral("machine-b"));
        ASSERT_TRUE(writeFile(m_machineA, MachineA));
        ASSERT_TRUE(writeFile(m_machineB, MachineB));
    }

    // Two stores with different identities still share one file, which is how the tests present a
    // store file to another machine.
    TestStore store(const QString& machineId) const { return TestStore(m_folder, machineId); }
    TestStore store() const { return store(m_machineA); }
    // A store of its own for one case of a table.
    TestStore storeFor(int caseNumber, const QString& machineId) const {
        // Case 3 gets the folder case-3, so nothing that an earlier case left behind can decide
        // the result of a later one.
        return TestStore(m_dir.filePath(QStringLiteral("case-%1").arg(caseNumber)), machineId);
    }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Declared in the fixture, which is built anew for each test, so each test starts with an
    // empty folder that is deleted when it ends.
    QTemporaryDir m_dir;
    QString m_folder;
    QString m_machineA;
    QString m_machineB;
};

TEST_F(LoginStoreTest, FirstStartFindsNothingAndCreatesNothing) {
    EXPECT_EQ(store().load(), SavedLogin{});
    // Comes after the load on purpose: reading a store that does not exist must not create its
    // folder as a side effect.
    EXPECT_FALSE(QFileInfo::exists(m_folder));
    EXPECT_EQ(store().filePath(), m_folder + QStringLiteral("/Software/ZQ.conf"));
}

// Every character but the zero unit, as a password: the sealed bytes then
// take most of the 256 values, each escaped as the file needs.
QString everyLatin1Character() {
    QString text;
    // The counter is wider than a byte, since an 8-bit one could never exceed 0xff and the loop
    // would not end. The result has 255 units.
    for (char16_t unit = 1; unit <= 0xff; ++unit)
        text.append(QChar(unit));
    return text;
}

// All cases save into one store, so each save also has to replace the one before it completely,
// such as a password of 259 units after one of 5000.
TEST_F(LoginStoreTest, SavedLoginLoadsBackWhole) {
    struct Case {
        QString userName;
        QString password;
        // The size of the stored user name as wideBytes counts it, given as a number so that the
        // table also checks wideBytes itself.
        qsizetype userNameBytes;
        // Longer than the 259 units a login may have: saved, not loaded.
        bool userNameLoads = true;
        bool passwordLoads = true;
    };
    // One of these is two units: 129 of them and an x make 259, the longest text that loads, and
    // 130 make 260, one unit too many.
    const QString emoji = QStringLiteral("😀");
    const Case cases[] = {
        {QStringLiteral("alice"), QStringLiteral("correct horse"), 12},
        {QString(), QString(), 2},
        {QString(130, u'n'), QString(130, u'p'), 262},
        {QString(259, u'n'), QString(259, u'p'), 520},
        {QString(1000, u'n'), QString(5000, u'p'), 2002, false, false},
        {QString(260, u'n'), QString(259, u'p'), 522, false, true},
        {QString(259, u'n'), QString(260, u'p'), 520, true, false},
        // Counted in UTF-16 units: 129 and 130 characters outside the BMP.
        {emoji.repeated(129) + u'x', emoji.repeated(130), 520, true, false},
        {QStringLiteral("Zoë 😀"), QStringLiteral("pässwörd 😀"), 14},
        // Texts that the settings file has to escape or quote.
        {QStringLiteral("@ByteArray(bob)"), QStringLiteral("\"a,b\";=#[General]\\ \n\r\t"), 32},
        {QStringLiteral(" spaced "), QStringLiteral(" spaced too "), 18},
        {QStringLiteral("@@x"), QStringLiteral("@String(y)"), 8},
        {QStringLiteral("\"quoted\""), QStringLiteral("\\"), 18},
        {QStringLiteral("a=b;c"), QStringLiteral(";comment"), 12},
        {QStringLiteral("\x01"
                        "1f\x7f"
                        "ab\t\v\a\b\f"),
         QStringLiteral("\\x41\\0\\"), 24},
        {QStringLiteral("\t lead and trail \t"), QStringLiteral("  "), 38},
        {QStringLiteral("\u20ac\u00a0\ufeff\U0010FFFF"), everyLatin1Character(), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userName.left(20).toStdString());
        ASSERT_TRUE(store().save(c.userName, c.password));
        // The limit holds for each text by itself: a user name of 260 units loads as empty while a
        // password of 259 beside it still loads.
        EXPECT_EQ(store().load(), loginOf(c.userNameLoads ? c.userName : QString(),
                                          c.passwordLoads ? c.password : QString()));

        const QVariant userName = rawValue(store(), QStringLiteral("u"));
        EXPECT_EQ(userName.typeId(), QMetaType::QString);
        // Compared with the text that was saved, not with the one that loaded: a name over the
        // limit is still written to the file in full.
        EXPECT_EQ(userName.toString(), c.userName);
        EXPECT_EQ(wideBytes(userName.toString()), c.userNameBytes);

        const QVariant password = rawValue(store(), QStringLiteral("p"));
        EXPECT_EQ(password.typeId(), QMetaType::QByteArray);
        // "correct horse" has 13 units, so 28 bytes with the zero unit and 28 + 40 = 68 bytes
        // sealed.
        EXPECT_EQ(password.toByteArray().size(), SealOverhead + wideBytes(c.password));
        // Very short passwords prove nothing here: an empty one is found in any file, and a single
        // backslash may well be part of an escape.
        if (c.password.size() >= 4) {
            const QByteArray file = fileBytes(store().filePath());
            EXPECT_FALSE(file.contains(c.password.toUtf8()));
            EXPECT_FALSE(file.contains(utf16le(c.password)));
        }
    }
}

// A file as the first released store wrote it, with the identity of the
// machine it was written on: what users already have must keep loading.
TEST_F(LoginStoreTest, StoreWrittenByEarlierReleasesStillLoads) {
    const QString fixtures = QStringLiteral(LOGIN_FIXTURES);
    ASSERT_TRUE(QDir().mkpath(m_folder + QStringLiteral("/Software")));
    // The fixture is copied, so the original stays untouched and the copy gets a mode that the
    // store accepts. The identity file is read where it stands.
    ASSERT_TRUE(writeFile(store().filePath(), fileBytes(fixtures + QStringLiteral("/ZQ.conf"))));
    const TestStore earlier(m_folder, fixtures + QStringLiteral("/machine-id"));
    EXPECT_EQ(earlier.load(),
              loginOf(QStringLiteral("Ålice Zoë"), QStringLiteral("pässwörd 🔑 \"=;#[x]")));
}

TEST_F(LoginStoreTest, EverySaveSealsAfreshAndEveryUserMayReadTheStore) {
    {
        // Even a process with a private umask leaves a store that others can read.
        const ScopedUmask privateFiles(077);
        // Both folders are created by this save, where a mask of 077 would turn a plain create
        // into 0700. The 0755 checked at the end therefore has to be set explicitly.
        ASSERT_TRUE(store().save(QStringLiteral("alice"), QStringLiteral("secret")));
    }
    const QByteArray first = rawValue(store(), QStringLiteral("p")).toByteArray();
    ASSERT_TRUE(store().save(QStringLiteral("alice"), QStringLiteral("secret")));
    // Password and identity are the same in both saves, so the bytes can differ only if each save
    // seals anew. An equal value would tell a reader that the password had not changed.
    EXPECT_NE(rawValue(store(), QStringLiteral("p")).toByteArray(), first);
    EXPECT_EQ(store().load().password, u"secret");

    EXPECT_EQ(modeOf(store().filePath()), 0644u);
    EXPECT_EQ(modeOf(m_folder + QStringLiteral("/Software")), 0755u);
    EXPECT_EQ(modeOf(m_folder), 0755u);
}

TEST_F(LoginStoreTest, PlainStringPasswordIsReadAndSealedOnTheNextSave) {
    ASSERT_TRUE(QDir().mkpath(m_folder + QStringLiteral("/Software")));
    // Without the @ByteArray( prefix the value of p is plain text, and the store takes it as the
    // password itself.
    ASSERT_TRUE(writeFile(store().filePath(), "[General]\nu=bob\np=hunter2\n"));
    EXPECT_EQ(store().load(), loginOf(QStringLiteral("bob"), QStringLiteral("hunter2")));

    // The login is the same as the one in the file, and the save must still rewrite it, because
    // only that turns the plain text into sealed bytes.
    ASSERT_TRUE(store().save(QStringLiteral("bob"), QStringLiteral("hunter2")));
    EXPECT_EQ(rawValue(store(), QStringLiteral("p")).typeId(), QMetaType::QByteArray);
    EXPECT_FALSE(fileBytes(store().filePath()).contains("hunter2"));
    EXPECT_EQ(store().load(), loginOf(QStringLiteral("bob"), QStringLiteral("hunter2")));
}

TEST_F(LoginStoreTest, PasswordSealedElsewhereStaysEmptyAndTheUserNameStillLoads) {
    ASSERT_TRUE(store(m_machineA).save(QStringLiteral("alice"), QStringLiteral("secret")));
    // One identity is well formed but different, the other cannot be read at all. Both leave the
    // sealed password closed, while the user name is stored unsealed and needs no identity.
    for (const QString& machineId : {m_machineB, path(QStringLiteral("no-such-id"))}) {
        SCOPED_TRACE(machineId.toStdString());
        EXPECT_EQ(store(machineId).load(), loginOf(QStringLiteral("alice"), QString()));
    }
}

TEST_F(LoginStoreTest, DamagedPasswordStaysEmptyAndTheUserNameStillLoads) {
    ASSERT_TRUE(store().save(QStringLiteral("alice"), QStringLiteral("secret")));
    const QByteArray sealed = rawValue(store(), QStringLiteral("p")).toByteArray();
    // Each call starts from a new copy of the intact value, so a case carries its own damage only.
    // Flipping one bit is enough, since the MAC covers the whole text.
    const auto flipped = [&](qsizetype at) {
        QByteArray bytes = sealed;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // "secret" is sealed as 40 + 14 = 54 bytes, so its last byte is at 53. The case shorter than
    // nonce and MAC keeps 39 bytes, one too few to hold even an empty text.
    const std::pair<const char*, QByteArray> cases[] = {
        {"nonce changed", flipped(0)},
        {"MAC changed", flipped(24)},
        {"text changed", flipped(sealed.size() - 1)},
        {"one byte short", sealed.chopped(1)},
        {"one byte too many", sealed + '\0'},
        {"shorter than nonce and MAC", sealed.left(SealOverhead - 1)},
        {"empty", QByteArray()},
    };
    for (const auto& [name, blob] : cases) {
        SCOPED_TRACE(name);
        // Only p is replaced, so the user name expected below is still the one from the save at
        // the start.
        setRawValue(store(), QStringLiteral("p"), blob);
        EXPECT_EQ(store().load(), loginOf(QStringLiteral("alice"), QString()));
    }
}

TEST_F(LoginStoreTest, DamagedStoreFileIsReplacedByTheNextSave) {
    ASSERT_TRUE(QDir().mkpath(m_folder + QStringLiteral("/Software")));
    // The lines are broken in different ways: a group without its closing bracket, a key that is
    // not UTF-8 with an open quote, a bracket too many, and a byte array that ends in a lone
    // backslash. None of it may spoil the values saved next.
    ASSERT_TRUE(
        writeFile(store().filePath(), "[General\n\xff\xfe=\"unterminated\n[x]]\np=@ByteArray(\\"));
    ASSERT_TRUE(store().save(QStringLiteral("alice"), QStringLiteral("secret")));
    EXPECT_EQ(store().load(), loginOf(QStringLiteral("alice"), QStringLiteral("secret")));
}

TEST_F(LoginStoreTest, WithoutAMachineIdentityThePasswordIsNeverWritten) {
    // Each file fails in its own way: no text at all, a word in place of the digits, 16 digits
    // where 32 are needed, and 32 characters that are not hex.
    ASSERT_TRUE(writeFile(path(QStringLiteral("empty")), ""));
    ASSERT_TRUE(writeFile(path(QStringLiteral("first-boot")), "uninitialized\n"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("short")), "0123456789abcdef\n"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("not-hex")), QByteArray(32, 'g')));
    const QString unusable[] = {path(QStringLiteral("no-such-id")), path(QStringLiteral("empty")),
                                path(QStringLiteral("first-boot")), path(QStringLiteral("short")),
                                path(QStringLiteral("not-hex"))};
    int caseNumber = 0;
    for (const QString& machineId : unusable) {
        SCOPED_TRACE(machineId.toStdString());
        // A new folder for each identity, so that a p found afterwards could only come from the
        // save in this round.
        const TestStore fresh = storeFor(++caseNumber, machineId);
        // The save counts as done although the password is left out, because the user name was
        // stored.
        EXPECT_TRUE(fresh.save(QStringLiteral("alice"), QStringLiteral("secret")));
        EXPECT_EQ(fresh.load(), loginOf(QStringLiteral("alice"), QString()));
        // The key must be absent altogether, not present with an empty value.
        EXPECT_FALSE(rawValue(fresh, QStringLiteral("p")).isValid());
        EXPECT_FALSE(fileBytes(fresh.filePath()).contains("secret"));
    }

    // A password sealed earlier is left as it was.
    ASSERT_TRUE(store().save(QStringLiteral("alice"), QStringLiteral("earlier")));
    const QByteArray earlier = rawValue(store(), QStringLiteral("p")).toByteArray();
    // Same file, but an identity that cannot be read: u becomes bob and p keeps its old bytes. The
    // first machine then loads the new name with the earlier password.
    EXPECT_TRUE(store(unusable[0]).save(QStringLiteral("bob"), QStringLiteral("later")));
    EXPECT_EQ(rawValue(store(), QStringLiteral("p")).toByteArray(), earlier);
    EXPECT_EQ(store().load(), loginOf(QStringLiteral("bob"), QStringLiteral("earlier")));
}

// Root may write into any folder, so the store is put where no folder or file
// can be made at all.
TEST_F(LoginStoreTest, StoreThatCannotBeWrittenSavesNothing) {
    const QString cases[] = {
        QStringLiteral("folder is a file"),
        QStringLiteral("Software is a file"),
        QStringLiteral("ZQ.conf is a folder"),
    };
    int caseNumber = 0;
    for (const QString& name : cases) {
        SCOPED_TRACE(name.toStdString());
        const TestStore blocked = storeFor(++caseNumber, m_machineA);
        // The store's file is at Software/ZQ.conf below its folder, so going up twice from
        // filePath() gives the folder itself.
        const QString folder =
            QFileInfo(QFileInfo(blocked.filePath()).absolutePath()).absolutePath();
        // The numbers follow the order of the names in cases. A name added there needs its own
        // branch here, or it falls into the default one.
        switch (caseNumber) {
        case 1:
            ASSERT_TRUE(writeFile(folder, "not a folder"));
            break;
        case 2:
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_TRUE(writeFile(folder + QStringLiteral("/Software"), "not a folder"));
            break;
        default:
            // mkpath makes ZQ.conf itself a folder, along with its parents.
            ASSERT_TRUE(QDir().mkpath(blocked.filePath()));
            break;
        }
        EXPECT_EQ(blocked.saveResult(QStringLiteral("alice"), QStringLiteral("secret")).failure,
                  LoginSaveFailure::Unwritable);
        // A store that cannot be reached loads as an empty login, just as one that was never
        // written.
        EXPECT_EQ(blocked.load(), SavedLogin{});
    }
}

// The machine-wide store is an administrator's: another user reads what was
// saved and cannot change it.
TEST_F(LoginStoreTest, AnotherUserLoadsTheSavedLoginButCannotChangeIt) {
    ASSERT_TRUE(store().save(QStringLiteral("admin"), QStringLiteral("admin-pw")));
    const QByteArray before = fileBytes(store().filePath());

    // The other user reaches the store and the identity through the temporary folder.
    ASSERT_TRUE(QFile::setPermissions(m_dir.path(), Mode0755));
    const bool root = ::geteuid() == 0;
    const QString folders[] = {m_folder, m_folder + QStringLiteral("/Software")};
    // Only root can become another user. Otherwise the folders lose their write bits for the
    // duration of the helper, so that a save meets a refusal all the same.
    if (!root) {
        for (const QString& folder : folders)
            ASSERT_TRUE(QFile::setPermissions(folder, Mode0555));
    }
    QProcess helper;
    helper.start(QStringLiteral(LOGIN_TEST_HELPER), {QStringLiteral("as-other-user"), m_folder,
                                                     m_machineA, QStringLiteral("intruder")});
    const bool finished = helper.waitForFinished(15000);
    // The folders get their modes back before any assertion can end the test, because the
    // temporary folder cannot be emptied without them.
    if (!root) {
        for (const QString& folder : folders)
            QFile::setPermissions(folder, Mode0755);
    }
    ASSERT_TRUE(finished);
    // With exit code 77 the helper says that it could not change user, so the test is skipped and
    // not failed. This has to come before the check for exit code 0.
    if (helper.exitCode() == 77)
        GTEST_SKIP() << "root cannot become another user here";
    ASSERT_EQ(helper.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
    // The whole output is compared: the save is refused for lack of rights, and the load still
    // gives the admin's name and the right password.
    EXPECT_EQ(helper.readAllStandardOutput().toStdString(),
              "saved 0 needs-rights\nuser admin\npassword-matches 1\n");
    EXPECT_EQ(fileBytes(store().filePath()), before);
}

// As ssh reads its configuration: a store file that another user owns, or
// that group or others may write, could hold anyone's login, and is not read.
TEST_F(LoginStoreTest, OnlyAFileThatOnlyRootOrThisUserMayChangeIsRead) {
    using Trust = LoginStore::Trust;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner; // chowned to a uid that is neither root nor this user
        Trust trust;
    };
    const Case cases[] = {
        {"0644, own", 0644, false, Trust::Trusted},
        {"0600, own", 0600, false, Trust::Trusted},
        {"0664, group may write", 0664, false, Trust::WritableByOthers},
        {"0646, others may write", 0646, false, Trust::WritableByOthers},
        {"0666", 0666, false, Trust::WritableByOthers},
        {"0644, another user's", 0644, true, Trust::OtherOwner},
        {"0600, another user's", 0600, true, Trust::OtherOwner},
    };
    const SavedLogin admin = loginOf(QStringLiteral("admin"), QStringLiteral("admin-pw"));
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestStore store = storeFor(++caseNumber, m_machineA);
        ASSERT_TRUE(store.save(QStringLiteral("admin"), QStringLiteral("admin-pw")));
        const QByteArray file = QFile::encodeName(store.filePath());
        if (c.otherOwner) {
            if (!root) {
                continue; // only root gives a file away
            }
            ASSERT_EQ(::chown(file.constData(), 4242, 4242), 0);
        }
        // Has to come after the save, which gives the file mode 0644 itself. chmod, unlike the
        // creation of a file, is not narrowed by the umask.
        ASSERT_EQ(::chmod(file.constData(), c.mode), 0);
        EXPECT_EQ(store.trust(), c.trust);
        // The trust value gives the reason and the load shows its effect: whatever is not Trusted
        // loads as an empty login, although the file holds a complete one.
        EXPECT_EQ(store.load(), c.trust == Trust::Trusted ? admin : SavedLogin{});
    }

    // Through a link, the file it leads to is judged; no file is nothing to distrust.
    const TestStore linked = storeFor(++caseNumber, m_machineA);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(linked.filePath()).absolutePath()));
    ASSERT_TRUE(writeFile(path(QStringLiteral("elsewhere.conf")), "[General]\nu=intruder\n"));
    ASSERT_TRUE(QFile::setPermissions(path(QStringLiteral("elsewhere.conf")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther));
    // Only the folder exists so far, so this is the case of a missing file.
    EXPECT_EQ(linked.trust(), Trust::Trusted);
    // A link's own permission bits decide nothing. The file it leads to has mode 0606, which
    // others may write, so the result changes as soon as the link exists.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere.conf")), linked.filePath()));
    EXPECT_EQ(linked.trust(), Trust::WritableByOthers);
    EXPECT_EQ(linked.load(), SavedLogin{});
}

TEST_F(LoginStoreTest, TwoProcessesSavingAtOnceLeaveAWholeStore) {
    const QString rounds = QString::number(40);
    QProcess alice;
    QProcess bob;
    alice.start(QStringLiteral(LOGIN_TEST_HELPER),
                {QStringLiteral("save"), m_folder, m_machineA, QStringLiteral("alice"), rounds});
    bob.start(QStringLiteral(LOGIN_TEST_HELPER),
              {QStringLiteral("save"), m_folder, m_machineA, QStringLiteral("bob"), rounds});
    ASSERT_TRUE(alice.waitForStarted());
    ASSERT_TRUE(bob.waitForStarted());

    // Meanwhile every load finds one whole save, or none yet.
    const auto whole = [](const SavedLogin& login) {
        return (login.userName == u"alice" || login.userName == u"bob") &&
               login.password == login.userName + u"-pw";
    };
    int broken = 0;
    const QDeadlineTimer deadline(15000);
    while ((alice.state() != QProcess::NotRunning || bob.state() != QProcess::NotRunning) &&
           !deadline.hasExpired()) {
        const SavedLogin login = store().load();
        if (login != SavedLogin{} && !whole(login))
            ++broken;
        // No event loop runs here, so QProcess notices the end of its program only inside such a
        // wait. Without these two calls state() would stay at Running until the deadline. They
        // also leave about a millisecond or two between loads.
        alice.waitForFinished(1);
        bob.waitForFinished(1);
    }
    // Fails when the deadline ended the loop while a helper was still at work.
    ASSERT_EQ(alice.state(), QProcess::NotRunning);
    ASSERT_EQ(bob.state(), QProcess::NotRunning);
    EXPECT_EQ(broken, 0);
    for (const QProcess* saver : {&alice, &bob}) {
        EXPECT_EQ(saver->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(saver->exitCode(), 0);
    }

    EXPECT_TRUE(whole(store().load()));
    const QSettings settings(store().filePath(), QSettings::IniFormat);
    EXPECT_EQ(settings.status(), QSettings::NoError);
    // QSettings lists its keys in sorted order, so p comes before u. Nothing else may remain from
    // the 80 saves.
    EXPECT_EQ(settings.allKeys(), (QStringList{QStringLiteral("p"), QStringLiteral("u")}));
    EXPECT_FALSE(QFileInfo::exists(store().filePath() + QStringLiteral(".lock")));
}

// `work` on a thread of its own, given a generous while: a reader stuck on a
// FIFO at `fifo` is then let go (a writer that comes and goes ends its wait),
// so that a load that blocks fails the test instead of hanging it.
template <typename Work>
auto withinDeadline(Work work, const QString& fifo) -> std::optional<decltype(work())> {
    // The async policy is needed: a deferred task would start only when waited for, and wait_for
    // would never report it ready.
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return done.get();
    // Opening a FIFO for writing with O_NONBLOCK returns at once, with an error if nobody reads. A
    // reader stuck in open or read is released and then finds the end of the file. With an empty
    // path the open fails and nothing is let go.
    const QByteArray name = QFile::encodeName(fifo);
    ::close(::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // The work often refers to the caller's variables, so it must have ended before this returns.
    // Its late result is dropped, and the empty optional tells the caller that the time ran out.
    done.wait();
    return std::nullopt;
}

// Whatever stands where the store's file should be, loading and saving come
// back at once and hold little: nothing is read from what is not a regular
// file, and no more than the bounds of one that is.
TEST_F(LoginStoreTest, NoFileInThePlaceOfTheStoreBlocksOrBalloons) {
    using Trust = LoginStore::Trust;
    const QByteArray tenMegabytes(10'000'000, 'x');
    QByteArray garbage(1 << 20, '\0');
    // The fixed seed gives the same bytes in each run. Random bytes hold a newline about once in
    // 256, so no line comes near the 64 KiB bound and skippedLongLine is expected to stay false.
    std::mt19937 random(42);
    std::generate(garbage.begin(), garbage.end(), [&] { return static_cast<char>(random()); });
    struct Case {
        const char* name;
        // Called with the path of the store's file once its folder exists, and puts there whatever
        // the case is about.
        std::function<void(const QString& file)> make;
        Trust trust;
        SavedLogin loads;
        // Expected when a single line is over the line bound; the lines after it still count.
        // cutShort is expected when the file as a whole is longer than may be read.
        bool skippedLongLine = false;
        bool cutShort = false;
        bool saves = false; // else refused, and left as it was
    };
    const QString fifo = path(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The inner lambda keeps its own copy of the bytes, since the arguments in the table are
    // temporaries that are gone when the case runs.
    const auto write = [](const QByteArray& bytes) {
        return [bytes](const QString& file) { ASSERT_TRUE(writeFile(file, bytes)); };
    };
    const SavedLogin alice = loginOf(QStringLiteral("alice"), QStringLiteral("pw"));
    const QByteArray good = "[General]\nu=alice\np=pw\n";
    // A comment line of ';' and 65535 x is 65536 bytes without its newline and is kept; one more x
    // makes 65537 and is skipped. The junk line of 10 MB stands before the login, which shows that
    // reading goes on after a skipped line.
    const Case cases[] = {
        {"FIFO",
         [](const QString& file) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
         },
         Trust::NotRegularFile,
         {}},
        {"link to a FIFO",
         [&](const QString& file) { ASSERT_TRUE(QFile::link(fifo, file)); },
         Trust::NotRegularFile,
         {}},
        {"/dev/zero through a link",
         [](const QString& file) { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), file)); },
         Trust::NotRegularFile,
         {}},
        {"Unix socket",
         [&](const QString& file) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const QByteArray name = QFile::encodeName(file);
             // Strictly less, so that at least one of the zero bytes set above remains behind the
             // path and ends it.
             ASSERT_LT(static_cast<std::size_t>(name.size()), sizeof address.sun_path);
             std::copy(name.begin(), name.end(), address.sun_path);
             // bind creates the socket's entry in the folder, and that entry is what the store
             // finds at its path.
             ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof address),
                       0);
         },
         Trust::NotRegularFile,
         {}},
        {"folder",
         [](const QString& file) { ASSERT_TRUE(QDir().mkpath(file)); },
         Trust::NotRegularFile,
         {}},
        {"1 GiB sparse file",
         [](const QString& file) {
             ASSERT_TRUE(writeFile(file, ""));
             // truncate lengthens the file without writing anything, so it takes next to no disk
             // space while a reader would get 2^30 zero bytes.
             ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), off_t{1} << 30), 0);
         },
         Trust::Trusted,
         {},
         true,
         true},
        {"10 MB user name", write("[General]\nu=" + tenMegabytes + "\np=pw\n"), Trust::Trusted,
         loginOf(QString(), QStringLiteral("pw")), true, false, true},
        {"10 MB junk line first", write(tenMegabytes + "\n" + good), Trust::Trusted, alice, true,
         false, true},
        {"a line of 64 KiB is kept", write(';' + QByteArray(65535, 'x') + '\n' + good),
         Trust::Trusted, alice, false, false, true},
        {"one byte more is not", write(good + ';' + QByteArray(65536, 'x')), Trust::Trusted, alice,
         true, false, true},
        {"empty file", write(""), Trust::Trusted, {}, false, false, true},
        {"binary garbage", write(garbage), Trust::Trusted, {}, false, false, true},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestStore store = storeFor(++caseNumber, m_machineA);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(store.filePath()).absolutePath()));
        c.make(store.filePath());
        // Only things that are not regular files can keep a reader waiting for a writer. For a
        // link to a FIFO this path works as well, because opening it opens the FIFO.
        const QString unblock = c.trust == Trust::NotRegularFile ? store.filePath() : QString();

        // Uses read() and not load(), because it returns the trust and the flags of the same pass
        // together with the login.
        const auto reading = withinDeadline([&] { return store.store().read(); }, unblock);
        ASSERT_TRUE(reading) << "the load did not come back";
        EXPECT_EQ(reading->trust, c.trust);
        // Called directly and without a time limit, since it has to examine the file without
        // waiting on it.
        EXPECT_EQ(store.trust(), c.trust);
        EXPECT_EQ(reading->login, c.loads);
        EXPECT_EQ(reading->skippedLongLine, c.skippedLongLine);
        EXPECT_EQ(reading->cutShort, c.cutShort);
        // The user name of 10 MB is dropped as a line, so it never becomes a value that could be
        // too long.
        EXPECT_FALSE(reading->skippedLongValue);

        const QFileInfo before(store.filePath());
        const auto saved = withinDeadline(
            [&] { return store.saveResult(QStringLiteral("bob"), QStringLiteral("bob-pw")); },
            unblock);
        ASSERT_TRUE(saved) << "the save did not come back";
        if (c.saves) {
            EXPECT_TRUE(*saved);
            // An accepted save leaves a store that loads normally, whatever the file held before.
            EXPECT_EQ(store.load(), loginOf(QStringLiteral("bob"), QStringLiteral("bob-pw")));
        } else {
            EXPECT_EQ(saved->failure, LoginSaveFailure::Unwritable);
            const QFileInfo after(store.filePath());
            EXPECT_EQ(after.size(), before.size());
            EXPECT_EQ(after.isSymLink(), before.isSymLink());
        }
    }
}

// A file rewritten, grown and cut while it is read: each load comes back,
// with no more than the file held at some moment and within the bounds.
TEST_F(LoginStoreTest, AFileThatChangesWhileItIsReadStillGivesABoundedLoad) {
    ASSERT_TRUE(store().save(QStringLiteral("alice"), QStringLiteral("secret")));
    // Read before the thread starts, so this is the file as the save left it. The thread writes
    // from it and the end of the test restores it.
    const QByteArray whole = fileBytes(store().filePath());
    const QByteArray name = QFile::encodeName(store().filePath());
    std::atomic<bool> stop = false;
    std::thread changer([&] {
        // One descriptor is kept for all rounds, so the same file changes in place under the
        // reader and is not replaced by a new one.
        const UniqueFd fd(::open(name.constData(), O_WRONLY | O_CLOEXEC));
        // The sizes go round in this order: empty, cut within the group line, far over the read
        // bound, half, whole, and the whole text followed by zero bytes up to 100000.
        const off_t sizes[] = {0, 7, off_t{1} << 30, whole.size() / 2, whole.size(), 100'000};
        for (std::size_t round = 0; !stop.load(); ++round) {
            const off_t size = sizes[round % std::size(sizes)];
            // The result does not matter, as a failed change only means one disturbance less.
            static_cast<void>(::ftruncate(fd.get(), size));
            static_cast<void>(
                ::pwrite(fd.get(), whole.constData(),
                         static_cast<std::size_t>(std::min<off_t>(size, whole.size())), 0));
        }
    });
    const SavedLogin alice = loginOf(QStringLiteral("alice"), QStringLiteral("secret"));
    int wholeLoads = 0;
    for (int round = 0; round < 300; ++round) {
        const LoginStore::Reading reading = store().store().read();
        // The checks in this loop only record a failure. An assertion that returned here would
        // destroy a thread that is still running, and that ends the whole program.
        EXPECT_LE(reading.login.userName.size(), MaxLoginUnits);
        EXPECT_LE(reading.login.password.size(), MaxLoginUnits);
        // A file cut in its middle reads as what it then held: the start of
        // the user name, or the start of the sealed bytes as a plain password.
        EXPECT_TRUE(alice.userName.starts_with(reading.login.userName));
        EXPECT_TRUE(reading.login.password.empty() || reading.login.password == alice.password ||
                    reading.login.password.starts_with(u"@ByteArray("));
        // Counted but not checked: how many loads meet the file in one piece depends on how the
        // two threads happen to run.
        wholeLoads += reading.login == alice ? 1 : 0;
    }
    // Must come before the join, as the thread leaves its loop only when it sees the flag.
    stop = true;
    changer.join();
    // The thread may have stopped at any of its sizes, even 1 GiB, so the file is written anew
    // before the last load.
    ASSERT_EQ(::truncate(name.constData(), 0), 0);
    ASSERT_TRUE(writeFile(store().filePath(), whole));
    EXPECT_EQ(store().load(), alice);
    RecordProperty("whole loads", wholeLoads);
}

// What QSettings itself reads from a file, in the reader's terms.
IniValue qtValue(const QString& path, const QString& key) {
    const QVariant value = QSettings(path, QSettings::IniFormat).value(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    return std::monostate{};
}

// Runs the reader by itself, without unsealing: the file is opened, split into lines within the
// two bounds, and each line is handed to the values in file order. The opened file stays in a
// variable because its descriptor has to last until ReadLines returns.
IniValues iniValuesOf(const QString& path) {
    IniValues values({QStringLiteral("u"), QStringLiteral("p")});
    const StartFile file = OpenStartFile(QFile::encodeName(path).toStdString());
    ReadLines(file.fd.get(), {MaxStoreFileBytes, MaxStoreLineBytes},
              [&values](std::string_view line) { values.takeLine(line); });
    return values;
}

// The type is part of the text, so the string ab and the bytes 6162 differ although their content
// is the same. Hex keeps failure messages readable for bytes that cannot be printed.
std::string describe(const IniValue& value) {
    if (const auto* text = std::get_if<QString>(&value))
        return "string " + text->toStdString();
    if (const auto* bytes = std::get_if<QByteArray>(&value))
        return "bytes " + bytes->toHex().toStdString();
    return "none";
}

// The store reads its file itself, a line at a time; what it reads must be
// what QSettings reads, for whatever QSettings writes and for files that
// people edit by hand.
TEST_F(LoginStoreTest, TheFileReadsAsQSettingsReadsIt) {
    QByteArray everyByte;
    for (int byte = 0; byte < 256; ++byte)
        everyByte.append(static_cast<char>(byte));
    // Some texts have a hex digit right behind a control character, such as 1 after \x01. Written
    // plainly it would be read as part of the escape, so QSettings escapes it too, and the reader
    // has to undo both.
    const std::pair<QVariant, QVariant> written[] = {
        {QStringLiteral("plain"), everyByte},
        {everyLatin1Character(), everyByte + everyByte},
        {QStringLiteral("\"a,b\";=#[General]\\ \n\r\t"), QByteArray("\0\0001")},
        {QStringLiteral(" \x01"
                        "1 \x7f"
                        "f@ "),
         QByteArray("@ByteArray(")},
        {QStringLiteral("😀\u20ac\ufeff,;"), QByteArray(" ,;\"\\=")},
        {QString(QChar(u'\0')) + QStringLiteral("0after zero"), QByteArray()},
        {QStringLiteral("@"), QStringLiteral("@String(x)")},
    };
    int caseNumber = 0;
    for (const auto& [userName, password] : written) {
        const QString file = path(QStringLiteral("written-%1.conf").arg(++caseNumber));
        SCOPED_TRACE(file.toStdString());
        {
            // The block ends the life of this object, whose destructor writes the file; the reader
            // below must not open it before that.
            QSettings settings(file, QSettings::IniFormat);
            settings.setValue(QStringLiteral("u"), userName);
            settings.setValue(QStringLiteral("p"), password);
        }
        const IniValues values = iniValuesOf(file);
        for (const QString& key : {QStringLiteral("u"), QStringLiteral("p")})
            EXPECT_EQ(describe(values.value(key)), describe(qtValue(file, key)))
                << key.toStdString();
    }

    // No expected values are given, because what QSettings makes of each text is the answer. The
    // rows cover marks and line ends, comments and quotes, repeated keys, group names, escapes,
    // and lines that are not well formed.
    const QByteArray byHand[] = {
        "u=alice\np=secret\n",
        "\xef\xbb\xbfu=with a mark\r\np=crlf\r\n",
        "  u = spaced ;comment\n\tp=\"quoted ; kept\" after\n",
        "; a comment\nu=first\nu=second\n",
        "[general]\nu=lower case group\n[Other]\np=elsewhere\n",
        "u=top\n[%General]\np=a group called General\n",
        "[ General ]\n%75=escaped key\n%U0070=wide escaped key\n",
        "U=upper\nu2=other\nu=a,b\n",
        "u=\\x41\\x42g\\101\\0\\q\\x\np=@ByteArray(\\xff\\x100\\x41)\n",
        "u=@Invalid()\np=@Invalid(\n",
        "u=@@double\np=@String(with ) inside)\n",
        "p=trailing spaces  \\t  \nu=trailing escape at the end \\",
        "u=\"\" \"two\" quotes\np=\"\"\n",
        "u=\xff\xfe not UTF-8 \xc3\np=\\\"=\"=\"\n",
        "=no key\nno value\n[unclosed\nu=after the unclosed group\n",
    };
    for (const QByteArray& text : byHand) {
        // The counter runs on from the first table, so the first name is by-hand-8. QSettings
        // shares what it has parsed of a path within the process, and a new name for each text
        // keeps the cases apart.
        const QString file = path(QStringLiteral("by-hand-%1.conf").arg(++caseNumber));
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(writeFile(file, text));
        const IniValues values = iniValuesOf(file);
        for (const QString& key : {QStringLiteral("u"), QStringLiteral("p")})
            EXPECT_EQ(describe(values.value(key)), describe(qtValue(file, key)))
                << key.toStdString();
    }
}

TEST(SavedLoginText, Utf8OfKeepsEveryCharacterAndReplacesLoneSurrogates) {
    // A surrogate without its partner becomes U+FFFD, the bytes ef bf bd, and the characters
    // around it stay. The expected text is split before the b because \xbd would otherwise take it
    // as another hex digit.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"alice", "alice"},
        {u"Zoë", "Zo\xc3\xab"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F511", "\xf0\x9f\x94\x91"},
        {std::u16string{u'a', char16_t{0xD800}, u'b'}, "a\xef\xbf\xbd"
                                                       "b"},
        {std::u16string{char16_t{0xDC00}}, "\xef\xbf\xbd"},
        {std::u16string{char16_t{0xD83D}}, "\xef\xbf\xbd"},
    };
    for (const auto& [text, utf8] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(Utf8Of(text), utf8);
    }
}

TEST(MachineIdTest, FirstWellFormedIdentityWins) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString a = dir.filePath(QStringLiteral("a"));
    const QString b = dir.filePath(QStringLiteral("b"));
    const QString bad = dir.filePath(QStringLiteral("bad"));
    const QString missing = dir.filePath(QStringLiteral("missing"));
    ASSERT_TRUE(writeFile(a, MachineA));
    // The same identity as MachineB in capitals and between spaces: it has to come out trimmed and
    // in lower case.
    ASSERT_TRUE(writeFile(b, "  FEDCBA9876543210FEDCBA9876543210 \n"));
    ASSERT_TRUE(writeFile(bad, "uninitialized\n"));
    // What is no identity file is passed over at once, however large or endless.
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    const QString zero = dir.filePath(QStringLiteral("zero"));
    const QString padded = dir.filePath(QStringLiteral("padded"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    // Begins with a well-formed identity, but with 1 MiB of spaces behind it the file is too long
    // to count as an identity file.
    ASSERT_TRUE(writeFile(padded, MachineA + QByteArray(1 << 20, ' ')));

    // The order of the paths decides, not which identity is better: a comes before b, and b is
    // taken only when everything before it is unusable. With nothing usable the result is empty.
    const std::pair<QStringList, QByteArray> cases[] = {
        {{a, b}, MachineA.trimmed()},
        {{missing, b}, MachineB.trimmed()},
        {{bad, a}, MachineA.trimmed()},
        {{bad, missing}, QByteArray()},
        {{}, QByteArray()},
        {{fifo, zero, dir.path(), padded, b}, MachineB.trimmed()},
    };
    for (const auto& [paths, id] : cases) {
        SCOPED_TRACE(paths.join(u' ').toStdString());
        // An ordinary reference for the lambda to capture, since not every compiler accepts a
        // structured binding there.
        const QStringList& tried = paths;
        // An empty optional is unequal to any value, even to an empty identity, so running out of
        // time fails each of these cases.
        EXPECT_EQ(withinDeadline([&tried] { return ReadMachineId(tried); }, fifo), id);
    }
}

} // namespace
} // namespace trelvo

// QProcess wants an application object.
int main(int argc, char** argv) {
    // Comes first because it takes the test options out of argc and argv, and Qt then sees only
    // what is left.
    testing::InitGoogleTest(&argc, argv);
    const QCoreApplication app(argc, argv);
    // The application object lives until this returns, and the result is non-zero when a test
    // failed.
    return RUN_ALL_TESTS();
}

#pragma once
// What the dialog tests share: the saved login in a temporary folder, and a
// closer for the dialog's message boxes, which would otherwise wait for a user.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/FileListView.h"
#include "login/LoginStore.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPacing.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trelvo::test {

// The dialog's control of that name; a test without it cannot go on.
template <typename Control = QWidget> Control* Find(const QWidget& dialog, const QString& name) {
    auto* control = dialog.findChild<Control*>(name);
    if (control == nullptr) {
        qFatal("no control %s", qPrintable(name));
    }
    return control;
}

inline const FileListView& FileList(const QWidget& dialog) {
    return *Find<const FileListView>(dialog, QStringLiteral("IDC_FILE_LIST"));
}

// What each row of the file list gives for `role`, in order.
inline QStringList FileListRows(const QWidget& dialog, int role = Qt::DisplayRole) {
    const QAbstractItemModel& model = *FileList(dialog).model();
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        rows << model.data(model.index(row, 0), role).toString();
    }
    return rows;
}

// The list as it reads: its heading, then each row's name, one a line.
inline QString FileListText(const QWidget& dialog) {
    QString text = FileList(dialog).heading() + u'\n';
    for (const QString& row : FileListRows(dialog)) {
        text += row + u'\n';
    }
    return text;
}

// The saved login in the dialog's own text type.
struct QtSavedLogin {
    QString userName;
    QString password;
};

// The store with the dialog's text type; it converts to the store itself.
class QtLoginStore {
public:
    QtLoginStore(const std::string& folder, const std::string& machineIdPath)
        : m_store(folder, machineIdPath) {}
    operator LoginStore() const { return m_store; }
    bool save(const QString& userName, const QString& password) const {
        return static_cast<bool>(
            m_store.save(userName.toStdU16String(), password.toStdU16String()));
    }
    QtSavedLogin load() const {
        const SavedLogin login = m_store.load();
        return {QString::fromStdU16String(login.userName),
                QString::fromStdU16String(login.password)};
    }

private:
    LoginStore m_store;
};

// A machine identity and a settings folder of the test's own.
class TempLoginStore {
public:
    TempLoginStore() { std::ofstream(machineIdPath()) << "0123456789abcdef0123456789abcdef\n"; }
    std::string machineIdPath() const { return m_dir.path() + "/machine-id"; }
    QtLoginStore store() const { return QtLoginStore(folder(), machineIdPath()); }
    std::string folder() const { return m_dir.path() + "/settings"; }

private:
    TempDir m_dir;
};

struct ShownMessage {
    QString caption;
    QString text;
    QPointer<QWidget> owner;
    QColor textColour;
    // A question's default button; NoButton for a plain message.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Closes each message box as soon as it is up, writing down what it said; a
// question is answered with `answer`.
class MessageCloser : public QObject {
public:
    MessageCloser() {
        connect(&m_timer, &QTimer::timeout, this, [this] { closeOpenBox(); });
        m_timer.start(10);
    }

    const QList<ShownMessage>& messages() const { return m_messages; }
    // Runs while a box is up, before it is closed.
    std::function<void()> onShown;
    void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }
    QStringList texts() const {
        QStringList result;
        for (const auto& message : m_messages) {
            result << message.text;
        }
        return result;
    }

private:
    void closeOpenBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        QPushButton* byDefault = box->defaultButton();
        m_messages.append(
            {box->windowTitle(), box->text(), box->parentWidget(),
             label != nullptr ? label->palette().color(label->foregroundRole()) : QColor(),
             ok != nullptr || byDefault == nullptr ? QMessageBox::NoButton
                                                   : box->standardButton(byDefault)});
        if (onShown) {
            onShown();
        }
        (ok != nullptr ? ok : box->button(m_answer))->click();
    }

    QTimer m_timer;
    QMessageBox::StandardButton m_answer = QMessageBox::No;
    QList<ShownMessage> m_messages;
};

// A command line as main() gets it: `argv` points into the strings this
// holds, and ends with a null. Stays where it was made, so the pointers hold.
class CommandLineArguments {
public:
    explicit CommandLineArguments(std::vector<std::string> arguments)
        : m_arguments(std::move(arguments)) {
        m_argv.reserve(m_arguments.size() + 1);
        for (std::string& argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        m_argv.push_back(nullptr);
    }
    CommandLineArguments(std::string program, const QStringList& arguments)
        : CommandLineArguments([&] {
            std::vector<std::string> all{std::move(program)};
            for (const QString& argument : arguments) {
                all.push_back(argument.toStdString());
            }
            return all;
        }()) {}
    CommandLineArguments(const CommandLineArguments&) = delete;
    CommandLineArguments& operator=(const CommandLineArguments&) = delete;

    // A reference, as QApplication keeps the count it is given.
    int& argc() {
        m_argc = static_cast<int>(m_arguments.size());
        return m_argc;
    }
    char** argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
    int m_argc = 0;
};

inline std::string MakeFile(const TempDir& dir, const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return dir.write(name, bytes);
}

// What a test of a run starts from, afresh for each test: a loopback server,
// a folder for the pictures, the saved login, a closer for the message
// boxes, and waits between tries that take no time.
class RunFixture {
protected:
    struct File {
        std::string name;
        std::size_t size;
    };

    void setUpRun() {
        m_server = std::make_unique<LoopbackServer>();
        m_files = std::make_unique<TempDir>();
        m_login = std::make_unique<TempLoginStore>();
        m_closer = std::make_unique<MessageCloser>();
        m_pacing = std::make_unique<TestPacing>();
    }

    void tearDownRun() {
        m_closer.reset();
        m_pacing.reset();
        m_login.reset();
        m_files.reset();
        m_server.reset();
    }

    // The dialog over `files`, made in the test's folder, shown, with a login typed in.
    std::unique_ptr<CTrelvoUIDlg> openDialog(const std::vector<File>& files,
                                             const std::optional<UploadEndpoint>& endpoint = {}) {
        std::vector<std::filesystem::path> paths;
        paths.reserve(files.size());
        for (const auto& file : files) {
            paths.emplace_back(MakeFile(*m_files, file.name, file.size));
        }
        auto dialog = std::make_unique<CTrelvoUIDlg>(std::move(paths), m_login->store(),
                                                     endpoint.value_or(m_server->uploadEndpoint()));
        // The dialog's own tries, with waits that take no time.
        RunOptions options = dialog->runOptions();
        options.pacing = m_pacing.get();
        dialog->setRunOptions(options);
        dialog->show();
        Find<QLineEdit>(*dialog, "IDC_USERNAME")->setText("alice");
        Find<QLineEdit>(*dialog, "IDC_PASSWORD")->setText("secret");
        return dialog;
    }

    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<TempDir> m_files;
    std::unique_ptr<TempLoginStore> m_login;
    std::unique_ptr<MessageCloser> m_closer;
    std::unique_ptr<TestPacing> m_pacing;
};

} // namespace trelvo::test

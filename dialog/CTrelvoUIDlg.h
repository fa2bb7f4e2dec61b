#pragma once
// The program's one window: the files named on the command line, the login
// of the service account, the Upload and Cancel commands and the link to the
// account page. What the commands do is DialogController's; the dialog draws
// and turns Qt's events into its commands. An upload run reaches the dialog
// only through the GUI call queue, one waited-for call at a time.

#include "dialogmodel/DialogController.h"
#include "login/LoginStore.h"
#include "upload/UploadFile.h"

#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QProgressBar;

namespace Ui {
class CTrelvoUIDlg;
}

namespace trelvo {

class FileListModel;
class GuiCallQueue;

// The picture's top rows are a margin that never shows.
inline constexpr int BackgroundFirstRow = 30;

// The program icon with its transparency.
QIcon ProgramIcon();

class CTrelvoUIDlg : public QDialog, private DialogSurface {
    Q_OBJECT

public:
    // `filePaths` are the command line's arguments after the program's own
    // path, each kept whole and in its own case. `endpoint` is where uploads
    // go, judged at start-up; the caption and the account link show it.
    CTrelvoUIDlg(std::vector<std::filesystem::path> filePaths, LoginStore loginStore,
                 UploadEndpoint endpoint, QWidget* parent = nullptr);
    ~CTrelvoUIDlg() override;
    CTrelvoUIDlg(const CTrelvoUIDlg&) = delete;
    CTrelvoUIDlg& operator=(const CTrelvoUIDlg&) = delete;

    void OnUploadClicked() { m_controller.OnUploadClicked(); }
    void OnCancelClicked() { m_controller.OnCancelClicked(); }
    void OnAccountLinkClicked() { m_controller.OnAccountLinkClicked(); }

    // Escape and the window's close button give the Cancel command.
    void reject() override;

    // A worker is registered: Upload is held off and Cancel only asks it to stop.
    bool isUploadRunning() const { return m_controller.isUploadRunning(); }
    RunState runState() const { return m_controller.state(); }
    std::vector<std::filesystem::path> filePaths() const { return m_controller.files(); }
    // Files dropped or otherwise added while idle; false when a run goes on.
    bool addFiles(std::span<const std::filesystem::path> files);
    const QImage& background() const { return m_bmpBackground; }
    // How long a run lets the network keep it waiting; for tests.
    void setTransferTimeouts(const TransferTimeouts& timeouts) {
        m_controller.setTransferOptions(timeouts);
    }
    // How a run tries and waits between tries; for tests, with a clock of their own.
    void setRunOptions(const RunOptions& options) { m_controller.setRunOptions(options); }
    const RunOptions& runOptions() const { return m_controller.runOptions(); }
    // What Upload on an empty list asks for the files; the platform's file
    // dialog unless a test sets another. An empty result is a cancel.
    using FileChooser = std::function<std::vector<std::filesystem::path>(QWidget* owner)>;
    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Files dropped from a file manager join the list while no run is on.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    void ApplyBoldFont();
    void ApplyStaticColours();

    // DialogSurface: what the controller draws, always on the GUI thread but
    // for the calls it carries over from the worker.
    DialogFields readFields() override;
    void writeFields(const DialogFields& fields) override;
    void showStatus(const StatusText& status) override;
    void editFileList(const FileListEdit& edit, const std::function<void()>& apply) override;
    void applyControls(const ControlStates& controls) override;
    void focusUpload() override;
    void focusUserName() override;
    void setSaveLoginNote(std::string_view note) override;
    void setProgressRange(int minimum, int maximum) override;
    void setProgressPosition(int position) override;
    void showMessage(std::string_view text, std::string_view caption) override;
    bool askYesNo(std::string_view text, std::string_view caption) override;
    std::vector<std::filesystem::path> askForFiles() override;
    void openUrl(std::string_view url) override;
    void endDialog(DialogResult result) override;
    bool runOnUiThread(const std::function<void()>& call) override;
    void releasePendingCalls() override;
    // Adds dropped files to the list through the controller; false, with
    // nothing changed, during a run.
    bool AddDroppedFiles(std::vector<std::filesystem::path> files);

    std::unique_ptr<Ui::CTrelvoUIDlg> m_ui;
    QImage m_bmpBackground;
    // The picture for every pixel ratio, from which Qt picks the sharpest.
    QIcon m_background;
    QIcon m_hIcon;
    QProgressBar* m_progress = nullptr;
    FileChooser m_chooser;
    // Idle again while the window was not active: Upload takes the focus
    // once it is, whatever had it before.
    bool m_focusUploadWhenActive = false;
    std::unique_ptr<GuiCallQueue> m_calls;
    // Shows the controller's list; a child of the dialog, so it outlives the view.
    FileListModel* m_listModel = nullptr;
    // Last: it stops and waits for its worker before the rest goes.
    DialogController m_controller;
};

} // namespace trelvo

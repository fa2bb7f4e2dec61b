#pragma once
// The program's one window: the files named on the command line, the login
// of the service account, the Upload and Cancel commands and the link to the
// account page. An upload run works on its own thread and reaches the dialog
// only through DialogUploadView, one waited-for call at a time.

#include "dialogmodel/DialogModel.h"
#include "login/LoginStore.h"
#include "upload/UploadFile.h"
#include "upload/UploadView.h"

#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QProgressBar;

namespace Ui {
class CTrelvoUIDlg;
}

namespace trelvo {

class GuiCallQueue;

// The picture's top rows are a margin that never shows.
inline constexpr int BackgroundFirstRow = 30;

QString DialogCaption();  // "Upload pictures to my trelvo (" + host + ")"
QString AccountPageUrl(); // "http://" + host + "/createaccount.php"
// The program icon with its transparency.
QIcon ProgramIcon();

class CTrelvoUIDlg : public QDialog {
    Q_OBJECT

public:
    // `filePaths` are the command line's arguments after the program's own
    // path, each kept whole and in its own case.
    explicit CTrelvoUIDlg(std::vector<std::filesystem::path> filePaths,
                          LoginStore loginStore = LoginStore(), QWidget* parent = nullptr);
    ~CTrelvoUIDlg() override;
    CTrelvoUIDlg(const CTrelvoUIDlg&) = delete;
    CTrelvoUIDlg& operator=(const CTrelvoUIDlg&) = delete;

    // true: every bound control into its member; false: every member into its
    // control. All six values move at once.
    void UpdateData(bool saveAndValidate);

    void OnUploadClicked();
    void OnCancelClicked();
    void OnAccountLinkClicked();

    // Escape and the window's close button give the Cancel command.
    void reject() override;

    // A worker is registered: Upload is held off and Cancel only asks it to stop.
    bool isUploadRunning() const {
        return m_model.state() == RunState::Uploading ||
               m_model.state() == RunState::AbortRequested;
    }
    RunState runState() const { return m_model.state(); }
    std::span<const std::filesystem::path> filePaths() const { return m_filePaths; }
    const QImage& background() const { return m_bmpBackground; }
    // How long a run lets the network keep it waiting; for tests.
    void setTransferTimeouts(const TransferTimeouts& timeouts) { m_timeouts = timeouts; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Files dropped from a file manager join the list while no run is on.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DialogUploadView;

    void OnInitDialog();
    void ApplyBoldFont();
    void ApplyStaticColours();
    void LoadSavedLogin();
    void SaveLogin();
    void StartWorker();
    void ApplyControls();
    void UploadThreadProc(const RunSnapshot& snapshot, const TransferTimeouts& timeouts);

    // What the worker asks of the dialog, always on the GUI thread.
    int ProgressPosition() const;
    void SetProgressPosition(int position);
    void SetProgressRange(int minimum, int maximum);
    void ShowStatusMessage(const std::string& text, const std::string& caption);
    void SetStatus(const std::string& text);
    void ReturnToIdle();
    void FocusUpload();
    void EndDialog(DialogResult result);
    // Appends dropped files to the list and shows them; false, with nothing
    // changed, during a run.
    bool AddDroppedFiles(std::vector<std::filesystem::path> files);

    std::unique_ptr<Ui::CTrelvoUIDlg> m_ui;
    // The run's state and the login it works from; the GUI thread's alone.
    DialogModel m_model;
    LoginStore m_loginStore;
    QImage m_bmpBackground;
    // The picture for every pixel ratio, from which Qt picks the sharpest.
    QIcon m_background;
    QIcon m_hIcon;
    // Grows only while idle (drops); the worker reads it without a lock, and
    // a run starts only from Upload, so it never changes under a run.
    std::vector<std::filesystem::path> m_filePaths;
    std::atomic<bool> m_bAbort{false};
    QString m_strFileList;
    QString m_strUserName;
    QString m_strPassword;
    bool m_bSaveLogin = false;
    QString m_strStatus;
    QProgressBar* m_progress = nullptr;
    TransferTimeouts m_timeouts;
    // Idle again while the window was not active: Upload takes the focus
    // once it is, whatever had it before.
    bool m_focusUploadWhenActive = false;
    std::unique_ptr<GuiCallQueue> m_calls;
    // Joinable while a worker is registered. A worker past its failure end
    // moves to m_retiredThread; it has nothing left to do but return.
    std::jthread m_hUploadThread;
    std::jthread m_retiredThread;
};

} // namespace trelvo

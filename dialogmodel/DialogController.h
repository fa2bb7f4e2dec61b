#pragma once
// What the upload dialog does, once for every front end: it takes the
// commands, keeps the members the controls are bound to, saves the login when
// asked, offers a file chooser for an empty list, runs the worker, and ends
// the dialog. The front end implements DialogSurface and only draws.

#include "dialogmodel/DialogModel.h"
#include "dialogmodel/EntryRecords.h"
#include "dialogmodel/RunPresenter.h"
#include "login/LoginStore.h"
#include "upload/RunObserver.h"
#include "upload/UploadFile.h"
#include "upload/UploadHost.h"
#include "upload/UploadWorker.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trelvo {

// The members that the dialog's login controls are bound to: the UTF-16
// code units exactly as typed, as the store keeps them. The list and the
// status line are not read back: the dialog model owns them.
struct DialogFields {
    std::u16string userName;
    std::u16string password;
    bool saveLogin = true;

    bool operator==(const DialogFields&) const = default;
};

// The status line's word on a login that could not be saved.
std::string LoginNotSavedStatus(LoginSaveFailure failure);

// Upload with an empty user name: the server would refuse the whole first
// file only once it had been sent.
inline constexpr std::string_view TypeUserNameFirst = "Type your user name first";

// What a program shows when the server setting names no usable server: the
// setting's name and why. Every front end refuses to start with it, since
// falling back to the real service would send a tester's login there in clear.
std::string UnusableServerText(const EndpointSetting& setting);
inline constexpr int UnusableServerExitStatus = 2;

// What a file chooser offers: first the picture types that the desktop entry
// and the request's content types know, then everything.
struct FileFilter {
    std::string_view name;
    std::string_view patterns; // each "*.ext", separated by ';'
};
inline constexpr FileFilter PictureFilters[] = {
    {"Pictures", "*.jpg;*.jpeg;*.png;*.bmp"},
    {"All files", "*"},
};

// One dialog's drawing and platform events, as the controller drives them.
// Unless said otherwise, each call comes on the user-interface thread.
class DialogSurface {
public:
    virtual ~DialogSurface() = default;

    // The bound controls into the members, and the members into the controls.
    virtual DialogFields readFields() = 0;
    virtual void writeFields(const DialogFields& fields) = 0;
    // The status line shows `status`, repainted with the picture beneath it.
    virtual void showStatus(const StatusText& status) = 0;
    // The controller's list changes as `edit` says while `apply` runs; the
    // surface runs it once, between whatever its view must hear before and
    // after. The list as it then stands is DialogController::entries().
    virtual void editFileList(const FileListEdit& edit, const std::function<void()>& apply) = 0;
    // Enables Upload and shows the progress bar as `controls` say. A focused
    // Upload about to be disabled hands the focus on first.
    virtual void applyControls(const ControlStates& controls) = 0;
    // Idle again: Enter retries.
    virtual void focusUpload() = 0;
    // The user name is wanted before anything can be sent.
    virtual void focusUserName() = 0;
    // Why the login the user asked to keep could not be saved, on the
    // save-login box's tooltip and accessible description; empty: no note.
    virtual void setSaveLoginNote(std::string_view note) = 0;

    virtual void setProgressRange(int minimum, int maximum) = 0;
    virtual void setProgressPosition(int position) = 0;
    // A modal message owned by the dialog; returns once the user closed it.
    virtual void showMessage(std::string_view text, std::string_view caption) = 0;
    // A modal question owned by the dialog, answered Yes (true) or No. No is
    // what a hasty Enter gives, since Yes may store a picture twice.
    virtual bool askYesNo(std::string_view text, std::string_view caption) = 0;

    // The platform's file chooser: several files at once, PictureFilters,
    // starting in the user's Pictures folder. Empty when the user cancelled.
    virtual std::vector<std::filesystem::path> askForFiles() = 0;
    virtual void openUrl(std::string_view url) = 0;
    virtual void endDialog(DialogResult result) = 0;

    // From the worker's thread: runs `call` on the user-interface thread and
    // returns once it ran. Returns false at once, without running it, once
    // the pending calls were released. `call` owns what it uses.
    virtual bool runOnUiThread(const std::function<void()>& call) = 0;
    // Releases a worker waiting in runOnUiThread; later calls do not run.
    virtual void releasePendingCalls() = 0;
    // Returns once `finished` holds, serving meanwhile whatever the platform
    // must serve for the worker to get there. A plain wait is enough where
    // released calls are all the worker could wait for.
    virtual void waitServingEvents(const std::atomic<bool>& finished) { finished.wait(false); }

protected:
    DialogSurface() = default;
    DialogSurface(const DialogSurface&) = default;
    DialogSurface& operator=(const DialogSurface&) = default;
};

class DialogController {
public:
    DialogController(DialogSurface& surface, std::vector<std::filesystem::path> files,
                     LoginStore loginStore, UploadEndpoint endpoint);
    // Shuts down, unless the surface did so already.
    ~DialogController();
    DialogController(const DialogController&) = delete;
    DialogController& operator=(const DialogController&) = delete;

    // The dialog's first values: the file list, the saved login, the box checked.
    void OnInitDialog();
    void OnUploadClicked();
    void OnCancelClicked();
    void OnAccountLinkClicked();

    // Adds files to the list while no run goes on; false, adding nothing, otherwise.
    bool addFiles(std::span<const std::filesystem::path> files);
    // Takes the entries at `indexes` out of the list while no run goes on;
    // false, removing nothing, otherwise. Indexes past the end are ignored.
    bool removeFiles(std::span<const std::size_t> indexes);

    // Asks a running worker to stop, releases it from any call it waits in,
    // and waits for it. Whatever tears the dialog down calls this first, while
    // the surface still stands; later calls do nothing.
    void shutdown();

    RunState state() const { return m_model.state(); }
    bool isUploadRunning() const {
        return state() == RunState::Uploading || state() == RunState::AbortRequested;
    }
    // The list, each entry with what became of it so far.
    std::span<const FileEntry> entries() const { return m_model.entries(); }
    std::vector<std::filesystem::path> files() const { return m_model.paths(); }
    const StatusText& status() const { return m_model.status(); }
    const UploadEndpoint& endpoint() const { return m_endpoint; }
    // How long a run lets the network keep it waiting; for tests.
    void setTransferOptions(const TransferOptions& options) { m_options.transfer = options; }
    // How a run tries and waits; tests pass their own clock for the waits.
    void setRunOptions(const RunOptions& options) { m_options = options; }
    const RunOptions& runOptions() const { return m_options; }

private:
    class RunDisplayOnUi;
    class EntryTap;
    struct Run;

    void UpdateData(bool saveAndValidate);
    void SetStatus(StatusText status);
    void ClearStaleStatus();
    // Every edit of the list goes through here: the surface hears of it, and
    // of every entry's new look when the marks come or go.
    void EditList(const FileListEdit& edit, const std::function<void()>& apply);
    void SetMark(std::size_t entry, FileMark mark, std::string reason = {});
    void LoadSavedLogin();
    // Saves the login of the run under way, once the server accepted a file
    // with it; returns what the status line says of a failed save, once per
    // start, else nothing.
    std::string SaveRunLogin();
    void ApplyControls();
    // Works out what a new Upload sends, checks those files, and asks about
    // what may already be stored; false when nothing is to be sent.
    bool ChooseFilesToSend();
    // Marks the entries of `wanted` that cannot be sent now; true when none.
    bool CheckFiles(std::span<const std::size_t> wanted);
    // `savesLogin`: the run saves its login once the server accepts a file.
    void StartWorker(bool savesLogin);
    void WaitForWorker();
    void UploadThreadProc(const Run& run);
    // The run's drawing, on the user-interface thread; `index` counts the
    // files of the run's job.
    void ShowRunStatus(const StatusText& text);
    void MarkRunFile(std::size_t index, FileMark mark, std::string reason);
    void FinishRunFile(std::size_t index, const TransferOutcome& outcome);
    void FinishRun(RunEnd end);

    DialogSurface& m_surface;
    DialogModel m_model;
    LoginStore m_loginStore;
    UploadEndpoint m_endpoint;
    RunOptions m_options;
    // The run under way: the list entries its job holds, in its order, each
    // file as it stood at Upload, and where the run stands in the list.
    std::vector<std::size_t> m_runEntries;
    std::vector<std::optional<FileStamp>> m_runStamps;
    ListShare m_runShare;
    // The login controls' members, read back at Upload.
    std::u16string m_strUserName;
    std::u16string m_strPassword;
    bool m_bSaveLogin = true;
    // A failed save was told on the status line: later runs of this start
    // leave it to the save-login box's tooltip.
    bool m_saveNoteTold = false;
    std::atomic<bool> m_bAbort{false};
    std::atomic<bool> m_workerDone{true};
    std::thread m_hUploadThread;
    bool m_shutDown = false;
};

} // namespace trelvo

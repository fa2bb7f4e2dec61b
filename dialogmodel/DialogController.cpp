#include "dialogmodel/DialogController.h"

#include "common/RunMessages.h"
#include "dialogmodel/RunPresenter.h"
#include "upload/SendableFile.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

namespace trelvo {

// What one run works from: copies taken when Upload started it, so that
// nothing the user does afterwards reaches the worker.
struct DialogController::Run {
    std::vector<std::filesystem::path> files;
    std::string userName;
    std::string password;
    UploadEndpoint endpoint;
    RunOptions options;
    ListShare share;
    bool savesLogin = false; // once the server accepts a file
};

namespace {

// The dialogs try a file again when the server cannot have stored it.
RunOptions DialogRunOptions() {
    RunOptions options;
    options.retries = DefaultRetries;
    return options;
}

} // namespace

// What a run draws, from the worker's thread: every call is carried to the
// user-interface thread and waited for. Each call owns copies of what it
// uses, since a released worker may be gone before a call that already runs
// has ended.
class DialogController::RunDisplayOnUi final : public RunDisplay {
public:
    explicit RunDisplayOnUi(DialogController& controller)
        : m_controller(&controller) {}

    void setProgressRange(int minimum, int maximum) override {
        surface().runOnUiThread([surface = &surface(), minimum, maximum] {
            surface->setProgressRange(minimum, maximum);
        });
    }
    void setProgressPosition(int position) override {
        surface().runOnUiThread(
            [surface = &surface(), position] { surface->setProgressPosition(position); });
    }
    void setStatus(const StatusText& text) override {
        surface().runOnUiThread(
            [controller = m_controller, text] { controller->ShowRunStatus(text); });
    }
    void showMessage(std::string_view text, std::string_view caption) override {
        surface().runOnUiThread(
            [surface = &surface(), text = std::string(text), caption = std::string(caption)] {
                surface->showMessage(text, caption);
            });
    }

private:
    DialogSurface& surface() const { return m_controller->m_surface; }

    DialogController* m_controller;
};

// Carries each file's progress to its entry on the user-interface thread,
// and tells `firstAccepted` of the first file the server took. Lives on the
// worker's thread with the run.
class DialogController::EntryTap final : public RunObserver {
public:
    EntryTap(DialogController& controller, std::function<void()> firstAccepted)
        : m_controller(&controller)
        , m_firstAccepted(std::move(firstAccepted)) {}

    void fileStarted(std::size_t index, const std::filesystem::path& /*path*/,
                     std::uint64_t /*size*/) override {
        mark(index, FileMark::Sending, {});
    }
    void phaseChanged(std::size_t index, TransferPhase phase) override {
        // The next try begins: the wait is over.
        if (phase == TransferPhase::Connecting && std::exchange(m_retrying, false)) {
            mark(index, FileMark::Sending, {});
        }
    }
    void retryScheduled(std::size_t index, const RetryNotice& notice) override {
        m_retrying = true;
        mark(index, FileMark::Retrying, to_string(notice.reason));
    }
    void fileFinished(std::size_t index, const TransferOutcome& outcome) override {
        m_controller->m_surface.runOnUiThread([controller = m_controller, index, outcome] {
            controller->FinishRunFile(index, outcome);
        });
        if (outcome.accepted() && m_firstAccepted) {
            std::exchange(m_firstAccepted, nullptr)();
        }
    }

private:
    void mark(std::size_t index, FileMark mark, std::string reason) {
        m_controller->m_surface.runOnUiThread(
            [controller = m_controller, index, mark, reason = std::move(reason)] {
                controller->MarkRunFile(index, mark, reason);
            });
    }

    DialogController* m_controller;
    std::function<void()> m_firstAccepted;
    bool m_retrying = false;
};

std::string LoginNotSavedStatus(LoginSaveFailure failure) {
    switch (failure) {
    case LoginSaveFailure::None:
        return {};
    case LoginSaveFailure::NeedsRights:
        return "Login not saved: this needs administrator rights";
    case LoginSaveFailure::Unwritable:
        break;
    }
    return "Login not saved: the saved login could not be written";
}

std::string UnusableServerText(const EndpointSetting& setting) {
    if (setting.proxyError) {
        return setting.error;
    }
    return std::string(UploadServerVariable) + ": " + setting.error;
}

DialogController::DialogController(DialogSurface& surface, std::vector<std::filesystem::path> files,
                                   LoginStore loginStore, UploadEndpoint endpoint)
    : m_surface(surface)
    , m_loginStore(std::move(loginStore))
    , m_endpoint(std::move(endpoint))
    , m_options(DialogRunOptions()) {
    m_model.appendFiles(files);
}

DialogController::~DialogController() {
    shutdown();
}

void DialogController::OnInitDialog() {
    // The list as the command line gave it, drawn for the first time.
    if (const auto count = m_model.entries().size(); count > 0) {
        EditList({FileListEdit::Kind::Change, 0, count}, [] {});
    }
    LoadSavedLogin();
    m_bSaveLogin = true;
    m_model.setStatus({});
    UpdateData(false);
    ApplyControls();
}

void DialogController::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        DialogFields fields = m_surface.readFields();
        m_strUserName = std::move(fields.userName);
        m_strPassword = std::move(fields.password);
        m_bSaveLogin = fields.saveLogin;
    } else {
        m_surface.writeFields({m_strUserName, m_strPassword, m_bSaveLogin});
        m_surface.showStatus(m_model.status());
    }
}

void DialogController::SetStatus(StatusText status) {
    m_model.setStatus(std::move(status));
    UpdateData(false);
}

void DialogController::ClearStaleStatus() {
    // What the status line said of the list, the files that cannot be sent
    // and how many are uploaded, no longer holds for the list the user edited.
    if (!m_model.status().whole.empty()) {
        SetStatus({});
    }
}

void DialogController::EditList(const FileListEdit& edit, const std::function<void()>& apply) {
    const bool marked = ShowsMarks(m_model.entries());
    m_surface.editFileList(edit, apply);
    const std::size_t count = m_model.entries().size();
    if (ShowsMarks(m_model.entries()) != marked && count > 0) {
        m_surface.editFileList({FileListEdit::Kind::Change, 0, count}, [] {});
    }
}

void DialogController::SetMark(std::size_t entry, FileMark mark, std::string reason) {
    EditList({FileListEdit::Kind::Change, entry, 1},
             [&] { m_model.mark(entry, mark, std::move(reason)); });
}

void DialogController::LoadSavedLogin() {
    SavedLogin login = m_loginStore.load();
    m_strUserName = std::move(login.userName);
    m_strPassword = std::move(login.password);
}

std::string DialogController::SaveRunLogin() {
    const RunSnapshot& login = m_model.runSnapshot();
    const LoginSaveResult saved = m_loginStore.save(login.userName, login.password);
    std::string note = LoginNotSavedStatus(saved.failure);
    m_surface.setSaveLoginNote(note);
    if (note.empty() || std::exchange(m_saveNoteTold, true)) {
        return {};
    }
    return note;
}

bool DialogController::addFiles(std::span<const std::filesystem::path> files) {
    if (m_model.state() != RunState::Idle) {
        return false;
    }
    if (!files.empty()) {
        EditList({FileListEdit::Kind::Insert, m_model.entries().size(), files.size()},
                 [&] { m_model.appendFiles(files); });
        ClearStaleStatus();
    }
    return true;
}

bool DialogController::removeFiles(std::span<const std::size_t> indexes) {
    if (m_model.state() != RunState::Idle) {
        return false;
    }
    std::vector<std::size_t> doomed;
    std::ranges::copy_if(indexes, std::back_inserter(doomed),
                         [&](std::size_t index) { return index < m_model.entries().size(); });
    std::ranges::sort(doomed, std::greater{});
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    // From the back, a run of neighbours at a time, so that the indexes
    // still to go keep their meaning.
    for (std::size_t at = 0; at < doomed.size();) {
        std::size_t count = 1;
        while (at + count < doomed.size() && doomed[at + count] + count == doomed[at]) {
            ++count;
        }
        const std::size_t first = doomed[at + count - 1];
        EditList({FileListEdit::Kind::Remove, first, count},
                 [&] { m_model.removeEntries(first, count); });
        at += count;
    }
    if (!doomed.empty()) {
        ClearStaleStatus();
    }
    return true;
}

void DialogController::OnUploadClicked() {
    UpdateData(true);
    const bool idle = m_model.state() == RunState::Idle;
    // A run over nothing would report success for nothing: the user picks
    // the files first, whatever the fields hold, so that a cancel leaves all
    // as it was.
    if (idle && m_model.entries().empty()) {
        const std::vector<std::filesystem::path> chosen = m_surface.askForFiles();
        if (chosen.empty() || !addFiles(chosen)) {
            return;
        }
    }
    if (idle && m_strUserName.empty()) {
        SetStatus({std::string(TypeUserNameFirst), {}});
        m_surface.focusUserName();
        return;
    }
    if (idle && !ChooseFilesToSend()) {
        return;
    }
    const DialogEffects effects =
        m_model.handle(DialogEvent::Upload, {m_strUserName, m_strPassword}, m_bSaveLogin);
    if (effects.startWorker) {
        m_bAbort = false;
        ApplyControls();
        StartWorker(effects.saveLoginWhenAccepted);
    }
}

void DialogController::ApplyControls() {
    m_surface.applyControls(m_model.controls());
}

bool DialogController::ChooseFilesToSend() {
    // Measured now, before the run: a file written to after this counts as
    // another picture next time.
    const std::span<const FileEntry> list = m_model.entries();
    std::vector<std::optional<FileStamp>> stamps;
    std::vector<EntryRecord> records;
    stamps.reserve(list.size());
    records.reserve(list.size());
    for (const FileEntry& entry : list) {
        stamps.push_back(StampOf(entry.path));
        records.push_back(entry.record);
    }
    RunPlan plan = trelvo::PlanRun(records, stamps, m_strUserName);
    std::vector<std::size_t> wanted = plan.pending;
    wanted.insert(wanted.end(), plan.uncertain.begin(), plan.uncertain.end());
    std::ranges::sort(wanted);
    if (!CheckFiles(wanted)) {
        return false;
    }
    bool resend = false;
    if (!plan.uncertain.empty()) {
        resend = m_surface.askYesNo(ResendQuestion(plan.uncertain.size()), StatusCaption);
    }
    std::vector<std::size_t> entries = resend ? std::move(wanted) : std::move(plan.pending);
    const int leftOut = resend ? 0 : static_cast<int>(plan.uncertain.size());
    const int listSize = static_cast<int>(list.size());
    if (entries.empty() && leftOut > 0) {
        SetStatus(LeftOutStatus(leftOut, plan.accepted, listSize));
        m_surface.focusUpload();
        return false;
    }
    m_runStamps.clear();
    for (const std::size_t entry : entries) {
        m_runStamps.push_back(stamps[entry]);
    }
    m_runEntries = std::move(entries);
    m_runShare = {listSize, plan.accepted, leftOut};
    return true;
}

bool DialogController::CheckFiles(std::span<const std::size_t> wanted) {
    // Every file before any is sent: a run stopped halfway by a file that
    // cannot go has sent the files before it, and the user mends the list
    // with part of it in the account. Now nothing has gone yet.
    std::optional<std::size_t> first;
    int unsendable = 0;
    for (const std::size_t entry : wanted) {
        if (const auto reason = WhyNotSendable(m_model.entries()[entry].path)) {
            SetMark(entry, FileMark::CannotBeSent, std::string(to_string(*reason)));
            first = first.value_or(entry);
            ++unsendable;
        } else if (m_model.entries()[entry].mark == FileMark::CannotBeSent) {
            SetMark(entry, FileMark::Pending); // mended since
        }
    }
    if (!first) {
        return true;
    }
    SetStatus(UnsendableStatus(m_model.entries()[*first], unsendable,
                               static_cast<int>(m_model.entries().size())));
    return false;
}

void DialogController::StartWorker(bool savesLogin) {
    // The previous run's worker made its last call before Upload was enabled.
    WaitForWorker();
    std::vector<std::filesystem::path> files;
    files.reserve(m_runEntries.size());
    for (const std::size_t entry : m_runEntries) {
        files.push_back(m_model.entries()[entry].path);
    }
    Run run{std::move(files),
            Utf8Of(m_model.runSnapshot().userName),
            Utf8Of(m_model.runSnapshot().password),
            m_endpoint,
            m_options,
            m_runShare,
            savesLogin};
    m_workerDone = false;
    try {
        m_hUploadThread = std::thread([this, run = std::move(run)] { UploadThreadProc(run); });
    } catch (const std::system_error&) {
        m_workerDone = true;
        // No worker: Upload stays disabled and Cancel closes the dialog.
        m_model.handle(DialogEvent::WorkerNotStarted);
    }
}

void DialogController::UploadThreadProc(const Run& run) {
    {
        RunDisplayOnUi display(*this);
        RunPresenter presenter(display, run.share);
        std::function<void()> saveLogin;
        if (run.savesLogin) {
            saveLogin = [this, &presenter] {
                // Owned by the call: a released worker may leave before it ends.
                auto note = std::make_shared<std::string>();
                m_surface.runOnUiThread(
                    [controller = this, note] { *note = controller->SaveRunLogin(); });
                presenter.setEndNote(*note);
            };
        }
        EntryTap tap(*this, std::move(saveLogin));
        TeeObserver keptAndDrawn(tap, presenter);
        const UploadJob job{run.files, run.userName, run.password, run.endpoint};
        const RunEnd end = UploadAllFiles(keptAndDrawn, job, m_bAbort, run.options);
        m_surface.runOnUiThread([controller = this, end] { controller->FinishRun(end); });
    }
    // The worker's last touch of the controller.
    m_workerDone = true;
    m_workerDone.notify_all();
}

void DialogController::ShowRunStatus(const StatusText& text) {
    // The login controls take the members again: what was typed during the
    // run is replaced by what was read at Upload, which the run works from.
    SetStatus(text);
}

void DialogController::MarkRunFile(std::size_t index, FileMark mark, std::string reason) {
    if (index < m_runEntries.size()) {
        SetMark(m_runEntries[index], mark, std::move(reason));
    }
}

void DialogController::FinishRunFile(std::size_t index, const TransferOutcome& outcome) {
    if (index >= m_runEntries.size()) {
        return;
    }
    const std::size_t entry = m_runEntries[index];
    EditList({FileListEdit::Kind::Change, entry, 1},
             [&] { m_model.finishEntry(entry, outcome, m_runStamps[index]); });
}

void DialogController::FinishRun(RunEnd end) {
    // Complete only when the whole list was taken: pictures left out keep
    // the dialog open for the user to decide on them later.
    if (end == RunEnd::Failed || (end == RunEnd::Completed && m_runShare.leftOut > 0)) {
        // One step on the user-interface thread: no Cancel comes between
        // these. The status line keeps what the run last said of the failure.
        const DialogEffects effects = m_model.handle(DialogEvent::RunFailed);
        ApplyControls();
        if (effects.focusUpload) {
            m_surface.focusUpload();
        }
        return;
    }
    if (m_model.handle(DialogEvent::RunEnded).closeDialog) {
        m_surface.endDialog(end == RunEnd::Completed ? DialogResult::Ok : DialogResult::Cancel);
    }
}

void DialogController::OnCancelClicked() {
    const DialogEffects effects = m_model.handle(DialogEvent::Cancel);
    if (effects.requestAbort) {
        m_bAbort = true;
    }
    if (effects.closeDialog) {
        m_surface.endDialog(DialogResult::Cancel);
    }
}

void DialogController::OnAccountLinkClicked() {
    if (m_model.handle(DialogEvent::AccountLink).openAccountPage) {
        m_surface.openUrl(AccountPageUrl(m_endpoint.authority));
    }
}

void DialogController::WaitForWorker() {
    if (!m_hUploadThread.joinable()) {
        return;
    }
    m_surface.waitServingEvents(m_workerDone);
    m_hUploadThread.join();
}

void DialogController::shutdown() {
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    m_bAbort = true;
    m_surface.releasePendingCalls();
    WaitForWorker();
}

} // namespace trelvo

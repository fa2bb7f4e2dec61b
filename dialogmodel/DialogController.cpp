#include "dialogmodel/DialogController.h"

#include "common/RunMessages.h"
#include "dialogmodel/RunPresenter.h"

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

// Keeps each file's outcome for the records, beside what draws the run, and
// tells `firstAccepted` of the first file the server took. Lives on the
// worker's thread with the run.
class OutcomeTap final : public RunObserver {
public:
    explicit OutcomeTap(std::function<void()> firstAccepted)
        : m_firstAccepted(std::move(firstAccepted)) {}

    void runStarted(std::span<const std::filesystem::path> files) override {
        m_outcomes.assign(files.size(), std::nullopt);
    }
    void fileFinished(std::size_t index, const TransferOutcome& outcome) override {
        if (index < m_outcomes.size()) {
            m_outcomes[index] = outcome;
        }
        if (outcome.accepted() && m_firstAccepted) {
            std::exchange(m_firstAccepted, nullptr)();
        }
    }

    std::vector<std::optional<TransferOutcome>>& outcomes() { return m_outcomes; }

private:
    std::function<void()> m_firstAccepted;
    std::vector<std::optional<TransferOutcome>> m_outcomes;
};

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
    , m_options(DialogRunOptions())
    , m_files(std::move(files))
    , m_records(m_files.size()) {}

DialogController::~DialogController() {
    shutdown();
}

void DialogController::OnInitDialog() {
    m_fields.fileList = FileListText(m_files);
    LoadSavedLogin();
    m_fields.saveLogin = true;
    m_fields.status.clear();
    UpdateData(false);
    ApplyControls();
}

void DialogController::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        m_fields = m_surface.readFields();
    } else {
        m_surface.writeFields(m_fields);
    }
}

void DialogController::LoadSavedLogin() {
    SavedLogin login = m_loginStore.load();
    m_fields.userName = std::move(login.userName);
    m_fields.password = std::move(login.password);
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
    // What was typed so far stays: the controls are read before the list
    // is written into them.
    UpdateData(true);
    m_files.insert(m_files.end(), files.begin(), files.end());
    m_records.resize(m_files.size()); // pending: nothing was sent of them
    m_fields.fileList = FileListText(m_files);
    UpdateData(false);
    return true;
}

void DialogController::OnUploadClicked() {
    UpdateData(true);
    const bool idle = m_model.state() == RunState::Idle;
    // A run over nothing would report success for nothing: the user picks
    // the files first, whatever the fields hold, so that a cancel leaves all
    // as it was.
    if (idle && m_files.empty()) {
        const std::vector<std::filesystem::path> chosen = m_surface.askForFiles();
        if (chosen.empty() || !addFiles(chosen)) {
            return;
        }
    }
    if (idle && m_fields.userName.empty()) {
        m_fields.status = TypeUserNameFirst;
        m_fields.statusBrief.clear();
        UpdateData(false);
        m_surface.focusUserName();
        return;
    }
    if (idle && !ChooseFilesToSend()) {
        return;
    }
    const DialogEffects effects = m_model.handle(
        DialogEvent::Upload, {m_fields.userName, m_fields.password}, m_fields.saveLogin);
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
    std::vector<std::optional<FileStamp>> stamps;
    stamps.reserve(m_files.size());
    for (const auto& path : m_files) {
        stamps.push_back(StampOf(path));
    }
    RunPlan plan = trelvo::PlanRun(m_records, stamps, m_fields.userName);
    bool resend = false;
    if (!plan.uncertain.empty()) {
        resend = m_surface.askYesNo(ResendQuestion(plan.uncertain.size()), StatusCaption);
    }
    std::vector<std::size_t> entries = std::move(plan.pending);
    if (resend) {
        entries.insert(entries.end(), plan.uncertain.begin(), plan.uncertain.end());
        std::ranges::sort(entries);
    }
    const int leftOut = resend ? 0 : static_cast<int>(plan.uncertain.size());
    if (entries.empty() && leftOut > 0) {
        StatusText status = LeftOutStatus(leftOut, plan.accepted, static_cast<int>(m_files.size()));
        m_fields.status = std::move(status.whole);
        m_fields.statusBrief = std::move(status.brief);
        UpdateData(false);
        m_surface.focusUpload();
        return false;
    }
    m_runStamps.clear();
    for (const std::size_t entry : entries) {
        m_runStamps.push_back(stamps[entry]);
    }
    m_runEntries = std::move(entries);
    m_runLeftOut = leftOut;
    m_runAccepted = plan.accepted;
    return true;
}

void DialogController::StartWorker(bool savesLogin) {
    // The previous run's worker made its last call before Upload was enabled.
    WaitForWorker();
    std::vector<std::filesystem::path> files;
    files.reserve(m_runEntries.size());
    for (const std::size_t entry : m_runEntries) {
        files.push_back(m_files[entry]);
    }
    Run run{std::move(files),
            Utf8Of(m_model.runSnapshot().userName),
            Utf8Of(m_model.runSnapshot().password),
            m_endpoint,
            m_options,
            {static_cast<int>(m_files.size()), m_runAccepted, m_runLeftOut},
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
        OutcomeTap tap(std::move(saveLogin));
        TeeObserver keptAndDrawn(tap, presenter);
        const UploadJob job{run.files, run.userName, run.password, run.endpoint};
        const RunEnd end = UploadAllFiles(keptAndDrawn, job, m_bAbort, run.options);
        m_surface.runOnUiThread([controller = this, end, outcomes = std::move(tap.outcomes())] {
            controller->FinishRun(end, outcomes);
        });
    }
    // The worker's last touch of the controller.
    m_workerDone = true;
    m_workerDone.notify_all();
}

void DialogController::ShowRunStatus(const StatusText& text) {
    // The bound controls take the members again: what was typed during the
    // run is replaced by what the run works from.
    m_fields.status = text.whole;
    m_fields.statusBrief = text.brief;
    UpdateData(false);
}

void DialogController::FinishRun(RunEnd end,
                                 const std::vector<std::optional<TransferOutcome>>& outcomes) {
    for (std::size_t index = 0; index < outcomes.size() && index < m_runEntries.size(); ++index) {
        if (outcomes[index]) {
            const std::size_t entry = m_runEntries[index];
            m_records[entry] = RecordAfter(m_records[entry], *outcomes[index], m_runStamps[index],
                                           m_model.runSnapshot().userName);
        }
    }
    // Complete only when the whole list was taken: pictures left out keep
    // the dialog open for the user to decide on them later.
    if (end == RunEnd::Failed || (end == RunEnd::Completed && m_runLeftOut > 0)) {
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

#include "dialogmodel/DialogModel.h"

#include "upload/UploadRequest.h"

namespace trelvo {

DialogTransition NextState(RunState state, DialogEvent event, bool saveLoginChecked) {
    using enum RunState;
    using enum DialogEvent;
    const bool running = RunGoesOn(state);
    switch (event) {
    case Upload:
        if (state == Finished) {
            return {state, {}};
        }
        // The login a run starts with is kept only once the server has taken
        // a file with it: a mistyped password must not replace a good one.
        // A running worker keeps its own snapshot, so nothing under it changes.
        return {running ? state : Uploading,
                {.saveLoginWhenAccepted = saveLoginChecked && !running, .startWorker = !running}};
    case Cancel:
        switch (state) {
        case Idle:
        case NotStarted:
            return {Finished, {.closeDialog = true}};
        case Uploading:
            return {AbortRequested, {.requestAbort = true}};
        case AbortRequested:
        case Finished:
            return {state, {}};
        }
        break;
    case AccountLink:
        return {state, {.openAccountPage = state != Finished}};
    case WorkerNotStarted:
        return {state == Uploading ? NotStarted : state, {}};
    case RunFailed:
        // A new Upload starts afresh, with no abort request left over.
        return {running ? Idle : state, {.focusUpload = running}};
    case RunEnded:
        return {Finished, {.closeDialog = state != Finished}};
    }
    return {state, {}};
}

// NotStarted counts although no worker exists, so Upload stays disabled and Cancel closes the
// dialog at once.
bool RunGoesOn(RunState state) {
    return state == RunState::Uploading || state == RunState::AbortRequested ||
           state == RunState::NotStarted;
}

ControlStates ControlsFor(RunState state) {
    const bool idle = state == RunState::Idle;
    return {.uploadEnabled = idle,
            .progressVisible = RunGoesOn(state),
            .cancelTakesEnter = !RunGoesOn(state)};
}

std::string DialogCaption(std::string_view authority) {
    std::string caption = "Upload pictures to my trelvo (";
    caption += authority;
    caption += ')';
    return caption;
}

std::string AccountPageUrl(std::string_view authority) {
    return "http://" + std::string(authority) + "/createaccount.php";
}

std::string AccountLinkTarget(std::string_view authority) {
    return "http://" + std::string(authority);
}

std::vector<std::filesystem::path> DialogModel::paths() const {
    std::vector<std::filesystem::path> paths;
    paths.reserve(m_entries.size());
    for (const FileEntry& entry : m_entries) {
        paths.push_back(entry.path);
    }
    return paths;
}

void DialogModel::appendFiles(std::span<const std::filesystem::path> files) {
    for (const auto& path : files) {
        m_entries.push_back({path});
    }
}

void DialogModel::removeEntries(std::size_t first, std::size_t count) {
    const auto begin = m_entries.begin() + static_cast<std::ptrdiff_t>(first);
    m_entries.erase(begin, begin + static_cast<std::ptrdiff_t>(count));
}

void DialogModel::mark(std::size_t entry, FileMark mark, std::string reason) {
    m_entries[entry].mark = mark;
    m_entries[entry].reason = std::move(reason);
}

void DialogModel::finishEntry(std::size_t entry, const TransferOutcome& outcome,
                              const std::optional<FileStamp>& stamp) {
    FileEntry& finished = m_entries[entry];
    finished.record = RecordAfter(finished.record, outcome, stamp, m_snapshot.userName);
    MarkFinished(finished, outcome);
}

DialogEffects DialogModel::handle(DialogEvent event, const RunSnapshot& login,
                                  bool saveLoginChecked) {
    const DialogTransition transition = NextState(m_state, event, saveLoginChecked);
    // Replaced before the effects are returned, so runSnapshot() already holds the new login when
    // the caller starts the worker.
    if (transition.effects.startWorker) {
        m_snapshot = login;
    }
    m_state = transition.next;
    return transition.effects;
}

} // namespace trelvo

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

std::string FileListText(std::span<const std::filesystem::path> files) {
    std::string text(FileListHeading);
    for (const auto& path : files) {
        text += DisplayFileName(path);
        text += '\n';
    }
    return text;
}

DialogEffects DialogModel::handle(DialogEvent event, const RunSnapshot& login,
                                  bool saveLoginChecked) {
    const DialogTransition transition = NextState(m_state, event, saveLoginChecked);
    if (transition.effects.startWorker) {
        m_snapshot = login;
    }
    m_state = transition.next;
    return transition.effects;
}

} // namespace trelvo

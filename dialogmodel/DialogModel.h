#pragma once
// What the upload dialog is, apart from how it is drawn: the state of a run as
// one value, what each command does in each state, the texts, the login a run
// works from, and when the login is saved. Both front ends draw from it and
// enable their controls from its state.

#include "dialogmodel/FileList.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

enum class RunState {
    Idle,           // no run: Upload starts one, Cancel closes the dialog
    Uploading,      // a worker runs
    AbortRequested, // a worker runs and has been asked to stop
    NotStarted,     // Upload was pressed but no worker could start
    Finished,       // the dialog has ended
};

enum class DialogEvent {
    Upload,      // the button, or Enter
    Cancel,      // the button, Escape, or closing the window
    AccountLink, // the link, clicked or activated from the keyboard
    // What the run and the platform report.
    WorkerNotStarted,
    RunFailed, // a file failed: the dialog goes back to idle
    RunEnded,  // the run completed or was aborted; the dialog ends with it
};

// How the dialog ends: the value its modal run returns.
enum class DialogResult { Ok = 1, Cancel = 2 };

// What the front end does for one event, in this order: start a worker with
// the snapshot (which saves the snapshot's login once the server accepts a
// file, when asked to), ask the worker to stop, open the account page, close
// the dialog, put the focus on Upload.
struct DialogEffects {
    bool saveLoginWhenAccepted = false;
    bool startWorker = false;
    bool requestAbort = false;
    bool openAccountPage = false;
    bool closeDialog = false;
    bool focusUpload = false;

    bool operator==(const DialogEffects&) const = default;
};

struct DialogTransition {
    RunState next;
    DialogEffects effects;

    bool operator==(const DialogTransition&) const = default;
};

// The one table of the dialog's behaviour. `saveLoginChecked` is the state of
// the save-login box when the event comes.
DialogTransition NextState(RunState state, DialogEvent event, bool saveLoginChecked = false);

// How the controls stand in a state.
struct ControlStates {
    bool uploadEnabled;
    bool progressVisible;
    // Cancel may be an automatic default button only while Enter can mean
    // nothing else: during a run, Enter on it would cancel the run Enter began.
    bool cancelTakesEnter;

    bool operator==(const ControlStates&) const = default;
};
ControlStates ControlsFor(RunState state);

// Whether Upload is held off: a worker runs or was meant to.
bool RunGoesOn(RunState state);

// The login a run works from, taken when Upload starts it; what is typed
// afterwards does not reach the running worker. The UTF-16 code units as
// typed: what the saved login and the records keep.
struct RunSnapshot {
    std::u16string userName;
    std::u16string password;
};

// The texts, in UTF-8. `authority` names the upload server as the caption and
// the Host header name it.
std::string DialogCaption(std::string_view authority);
std::string AccountPageUrl(std::string_view authority);
std::string AccountLinkTarget(std::string_view authority); // the link's shown target

// The dialog's state, the snapshot of its run, its list of files and its
// status line, one event at a time; owned by the user-interface thread.
class DialogModel {
public:
    RunState state() const { return m_state; }
    ControlStates controls() const { return ControlsFor(m_state); }
    const RunSnapshot& runSnapshot() const { return m_snapshot; }

    std::span<const FileEntry> entries() const { return m_entries; }
    std::vector<std::filesystem::path> paths() const;
    const StatusText& status() const { return m_status; }
    void setStatus(StatusText status) { m_status = std::move(status); }

    // The list's edits; each is one FileListEdit.
    void appendFiles(std::span<const std::filesystem::path> files);
    void removeEntries(std::size_t first, std::size_t count);
    void mark(std::size_t entry, FileMark mark, std::string reason = {});
    // A run finished the entry with `outcome`, sent as `stamp` under the
    // run's user name.
    void finishEntry(std::size_t entry, const TransferOutcome& outcome,
                     const std::optional<FileStamp>& stamp);

    // A command or report; `login` is what the controls hold when it comes
    // (only Upload looks at it).
    DialogEffects handle(DialogEvent event, const RunSnapshot& login = {},
                         bool saveLoginChecked = false);

private:
    RunState m_state = RunState::Idle;
    RunSnapshot m_snapshot;
    std::vector<FileEntry> m_entries;
    StatusText m_status;
};

} // namespace trelvo

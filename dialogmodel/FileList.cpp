#include "dialogmodel/FileList.h"

#include "upload/RunText.h"
#include "upload/UploadRequest.h"

#include <algorithm>

namespace trelvo {
namespace {

// Why a file may be in the account though no acceptance was heard.
constexpr std::string_view NoAnswerCame = "no answer came";

} // namespace

// Drawn as text, a name may show any character but those that turn the line
// around or break it: a name ending "\u202egpj.exe" must not read as a picture.
std::string EntryName(const FileEntry& entry) {
    return ShownFileName(entry.path);
}

std::string_view to_string(FileMark mark) {
    switch (mark) {
    case FileMark::Pending:
        return "to be uploaded";
    case FileMark::Sending:
        return "uploading";
    case FileMark::Retrying:
        return "trying again";
    case FileMark::Uploaded:
        return "uploaded";
    case FileMark::NotUploaded:
        return "not uploaded";
    case FileMark::MayHaveBeenStored:
        return "may have been stored";
    case FileMark::CannotBeSent:
        return "cannot be sent";
    }
    return "unknown";
}

std::string EntryWords(const FileEntry& entry) {
    std::string words = EntryName(entry) + ": " + std::string(to_string(entry.mark));
    if (!entry.reason.empty()) {
        words += ": " + entry.reason;
    }
    return words;
}

bool ShowsMarks(std::span<const FileEntry> entries) {
    return std::ranges::any_of(
        entries, [](const FileEntry& entry) { return entry.mark != FileMark::Pending; });
}

void MarkFinished(FileEntry& entry, const TransferOutcome& outcome) {
    if (outcome.accepted()) {
        entry.mark = FileMark::Uploaded;
        entry.reason.clear();
    } else if (entry.record.state == StoredState::MayHaveBeenStored) {
        // Also when this try failed plainly: an earlier one may be stored.
        entry.mark = FileMark::MayHaveBeenStored;
        entry.reason = NoAnswerCame;
    } else {
        entry.mark = CannotBeOpened(outcome.kind) ? FileMark::CannotBeSent : FileMark::NotUploaded;
        entry.reason = to_string(outcome);
    }
}

std::string FileListText(std::span<const FileEntry> entries) {
    std::string text(FileListTitle);
    text += '\n';
    const bool marks = ShowsMarks(entries);
    for (const FileEntry& entry : entries) {
        text += marks ? EntryWords(entry) : EntryName(entry);
        text += '\n';
    }
    return text;
}

StatusText UnsendableStatus(const FileEntry& first, int unsendable, int listSize) {
    const std::string name = EntryName(first);
    // A list of one says all there is to say without the count.
    const std::string share = listSize < 2
                                  ? std::string()
                                  : " (" + std::to_string(unsendable) + " of " +
                                        std::to_string(listSize) + " files cannot be sent)";
    return Briefly(name + ": " + first.reason + share, BriefFileName(name) + ": " + first.reason);
}

} // namespace trelvo

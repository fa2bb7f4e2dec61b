#pragma once
// The dialog's list of files as the user sees it: each entry's name, a mark
// of what became of it, and the same in words for the tooltip and for
// assistive tools. The dialog model owns the entries; front ends only draw
// them, and change them through the edits below, so that a view that must be
// told before a change (Qt's item models) is.

#include "dialogmodel/EntryRecords.h"
#include "dialogmodel/StatusText.h"
#include "upload/TransferOutcome.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace trelvo {

enum class FileMark {
    Pending,           // not tried yet
    Sending,           // the run is sending it now
    Retrying,          // an attempt failed; the run tries again after a wait
    Uploaded,          // the server took it
    NotUploaded,       // the last attempt failed; the server does not hold it
    MayHaveBeenStored, // sent whole without an answer
    CannotBeSent,      // the file cannot be opened for sending
};

struct FileEntry {
    std::filesystem::path path;
    FileMark mark = FileMark::Pending;
    // Why, for the marks that have a reason (not uploaded, retrying, cannot
    // be sent, may have been stored); UTF-8.
    std::string reason{};
    // What the server may hold of it: what decides whether Upload sends it again.
    EntryRecord record{};
};

// A change to the list, as a view hears of it: rows [first, first + count).
struct FileListEdit {
    enum class Kind { Insert, Remove, Change };
    Kind kind = Kind::Change;
    std::size_t first = 0;
    std::size_t count = 0;

    bool operator==(const FileListEdit&) const = default;
};

// The heading above the list.
inline constexpr std::string_view FileListTitle = "Files to be uploaded:";

// The entry's name as the list shows it: the file's name as a request sends it.
std::string EntryName(const FileEntry& entry);
// The mark in words: "uploaded", "not uploaded", "cannot be sent", ...
std::string_view to_string(FileMark mark);
// The entry in words, for its tooltip and its accessible name, e.g.
// "c.jpg: not uploaded: the server answered with an error (HTTP 500)".
std::string EntryWords(const FileEntry& entry);

// Whether the list shows marks at all: while every entry is still pending,
// it shows bare names, as the dialog always did.
bool ShowsMarks(std::span<const FileEntry> entries);

// The list as one text, heading first, one entry a line: each entry's words
// once the list shows marks. For a list drawn as plain text.
std::string FileListText(std::span<const FileEntry> entries);

// The mark and the reason a run's end gives a file; `outcome` is what
// became of it.
void MarkFinished(FileEntry& entry, const TransferOutcome& outcome);

// Upload found files that cannot be sent, and sends nothing: the status line
// names the first and how many, e.g. "gone.png: the file was not found (1 of
// 3 files cannot be sent)".
StatusText UnsendableStatus(const FileEntry& first, int unsendable, int listSize);

} // namespace trelvo

#pragma once
// What became of each entry of the dialog's list in the runs so far, so that
// a new Upload sends only what the server has not taken: sending a picture
// again would put it in the user's account twice. The records live while the
// dialog is open and belong to the user-interface thread.

#include "upload/FileStamp.h"
#include "upload/TransferOutcome.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo {

// One entry's record. It holds for the user name it was sent under and the
// file as it then stood (a file changed since is a new picture, not stored
// yet); the server is the dialog's own, fixed at start-up. One that may have
// been stored is never sent again unasked.
struct EntryRecord {
    StoredState state = StoredState::NotStored;
    std::optional<FileStamp> stamp{};
    std::u16string userName{};
};

// What a new Upload makes of the list.
struct RunPlan {
    std::vector<std::size_t> pending;   // entries to send, in list order
    std::vector<std::size_t> uncertain; // entries that may already be stored
    int accepted = 0;                   // entries not sent again
};

// `stamps` are the files as they stand now, one per record.
RunPlan PlanRun(std::span<const EntryRecord> records,
                std::span<const std::optional<FileStamp>> stamps, std::u16string_view userName);

// The record after a run finished the entry with `outcome`, sent as `stamp`
// under `userName`. An entry that may be stored from an earlier try stays so
// until the server accepts it: a failure of the new try does not take the
// earlier picture out of the account.
EntryRecord RecordAfter(const EntryRecord& before, const TransferOutcome& outcome,
                        const std::optional<FileStamp>& stamp, std::u16string_view userName);

// Upload's question before it sends entries that may already be stored.
std::string ResendQuestion(std::size_t count);

} // namespace trelvo

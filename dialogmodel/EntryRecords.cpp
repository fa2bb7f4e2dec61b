#include "dialogmodel/EntryRecords.h"

namespace trelvo {

namespace {

// Whether the record still speaks of this picture under this user name.
bool StillHolds(const EntryRecord& record, const std::optional<FileStamp>& stamp,
                std::u16string_view userName) {
    return record.stamp.has_value() && record.stamp == stamp && record.userName == userName;
}

} // namespace

RunPlan PlanRun(std::span<const EntryRecord> records,
                std::span<const std::optional<FileStamp>> stamps, std::u16string_view userName) {
    RunPlan plan;
    for (std::size_t entry = 0; entry < records.size(); ++entry) {
        const EntryRecord& record = records[entry];
        const bool holds = entry < stamps.size() && StillHolds(record, stamps[entry], userName);
        if (holds && record.state == StoredState::Accepted) {
            ++plan.accepted;
        } else if (holds && record.state == StoredState::MayHaveBeenStored) {
            plan.uncertain.push_back(entry);
        } else {
            plan.pending.push_back(entry);
        }
    }
    return plan;
}

EntryRecord RecordAfter(const EntryRecord& before, const TransferOutcome& outcome,
                        const std::optional<FileStamp>& stamp, std::u16string_view userName) {
    // Earlier tries count only for the same picture under the same name.
    const StoredState earlier =
        StillHolds(before, stamp, userName) ? before.state : StoredState::NotStored;
    return {StoredAfter(earlier, StoredBy(outcome)), stamp, std::u16string(userName)};
}

std::string ResendQuestion(std::size_t count) {
    if (count == 1) {
        return "1 picture may already be stored. Send it again?";
    }
    return std::to_string(count) + " pictures may already be stored. Send them again?";
}

} // namespace trelvo

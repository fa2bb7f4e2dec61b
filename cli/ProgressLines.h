#pragma once
// The lines trelvo-upload draws on a terminal while files are under way: one
// per file, all in the same columns, and the run's total beneath them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvo::cli {

using ProgressClock = std::chrono::steady_clock;

// A file under way, as its line shows it.
struct TransferProgress {
    enum class Phase { Connecting, Sending, AwaitingReply, Done };

    std::string name; // as shown: the file's name, printable
    Phase phase = Phase::Connecting;
    std::uint64_t sent = 0;
    std::uint64_t size = 0;
    bool sizeKnown = false;
    ProgressClock::time_point started{}; // of the attempt under way
};

// The columns every line of a block shares, so that the bars line up.
struct TransferLayout {
    std::size_t nameColumns = 8;
    std::size_t barColumns = 0; // 0: no room for a bar
};

// For a terminal `columns` wide, with names up to `longestName` characters.
TransferLayout LayoutTransfers(int columns, std::size_t longestName);
// "cat.jpg  42% [####------] 1.2 MiB/3.0 MiB  2.1 MiB/s  ETA 0:02"
std::string TransferLine(const TransferProgress& transfer, const TransferLayout& layout,
                         ProgressClock::time_point now);

// The run so far: "[12/50] 38.0 MiB of 160.0 MiB, 2.3 MiB/s, 1:20 left", the
// rate once bytes went out and the time left after half a second.
struct RunProgress {
    std::size_t filesDone = 0;
    std::size_t files = 0;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytes = 0;
    double seconds = 0.0; // since the run started
};
std::string TotalLine(const RunProgress& run);

// "1.5 MiB", "512 B": sizes as people read them.
std::string HumanBytes(double bytes);
// Short times to a tenth of a second, longer ones as a clock shows them.
std::string Elapsed(double seconds);
// Keeps the end of a long name (its extension tells most) without splitting a
// character; a character takes one column.
std::string FitName(std::string_view name, std::size_t columns);

double Seconds(ProgressClock::duration duration);

} // namespace trelvo::cli

#include "cli/ProgressLines.h"

#include "common/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace trelvo::cli {
namespace {

constexpr int NarrowestLine = 20;
constexpr std::size_t NarrowestBar = 10;
constexpr std::size_t WidestBar = 40;
constexpr std::size_t NarrowestName = 8;
// Room for the longest text beside a bar, so that the bar keeps its width
// while that text changes.
constexpr std::size_t TailColumns = 46;
constexpr std::size_t PercentColumns = 5; // " 42%" and the space before it
constexpr std::size_t BracketColumns = 3; // " [" and "]"
constexpr double FirstEstimateAfter = 0.5;

std::string Duration(double seconds) {
    const auto total = static_cast<long long>(std::llround(seconds));
    char text[32];
    if (total >= 3600) {
        static_cast<void>(std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600,
                                        total / 60 % 60, total % 60));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60));
    }
    return text;
}

std::string Summary(const TransferProgress& transfer, double elapsed) {
    using Phase = TransferProgress::Phase;
    const auto size = static_cast<double>(transfer.size);
    switch (transfer.phase) {
    case Phase::Connecting:
        return "connecting...";
    case Phase::Done: {
        std::string text = HumanBytes(size) + " in " + Elapsed(elapsed);
        if (elapsed > 0 && transfer.size > 0) {
            text += "  " + HumanBytes(size / elapsed) + "/s";
        }
        return text;
    }
    case Phase::AwaitingReply:
        return HumanBytes(size) + " sent, waiting for the server";
    case Phase::Sending:
        break;
    }
    if (!transfer.sizeKnown) {
        return "sending...";
    }
    std::string text = HumanBytes(static_cast<double>(transfer.sent)) + "/" + HumanBytes(size);
    const double rate = elapsed > 0 ? static_cast<double>(transfer.sent) / elapsed : 0.0;
    if (rate > 0) {
        text += "  " + HumanBytes(rate) + "/s";
    }
    if (rate > 0 && elapsed >= FirstEstimateAfter && transfer.size >= transfer.sent) {
        text += "  ETA " + Duration(static_cast<double>(transfer.size - transfer.sent) / rate);
    }
    return text;
}

} // namespace

std::string HumanBytes(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        static_cast<void>(std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]));
    }
    return text;
}

std::string Elapsed(double seconds) {
    if (seconds < 60.0) {
        char text[16];
        static_cast<void>(std::snprintf(text, sizeof text, "%.1f s", seconds));
        return text;
    }
    return Duration(seconds);
}

std::string FitName(std::string_view name, std::size_t columns) {
    if (Utf8Length(name) <= columns) {
        return std::string(name);
    }
    if (columns <= 3) {
        return std::string(columns, '.');
    }
    return "..." + std::string(Utf8Tail(name, columns - 3));
}

double Seconds(ProgressClock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

TransferLayout LayoutTransfers(int columns, std::size_t longestName) {
    TransferLayout layout;
    // Room for the name first, then the bar takes what is left.
    const auto width = static_cast<std::size_t>(std::max(columns - 1, NarrowestLine));
    const std::size_t fixed = 1 + PercentColumns + BracketColumns + TailColumns;
    const std::size_t nameRoom =
        width > fixed + NarrowestBar ? width - fixed - NarrowestBar : NarrowestName;
    layout.nameColumns = std::min(nameRoom, std::max(longestName, std::size_t{1}));
    const std::size_t used = layout.nameColumns + fixed;
    if (used + NarrowestBar <= width) {
        layout.barColumns = std::min(width - used, WidestBar);
    }
    return layout;
}

std::string TransferLine(const TransferProgress& transfer, const TransferLayout& layout,
                         ProgressClock::time_point now) {
    using Phase = TransferProgress::Phase;
    double fraction = 0.0;
    if (transfer.phase == Phase::Done || transfer.phase == Phase::AwaitingReply) {
        fraction = 1.0;
    } else if (transfer.sizeKnown && transfer.size > 0) {
        fraction =
            std::min(1.0, static_cast<double>(transfer.sent) / static_cast<double>(transfer.size));
    }
    std::string line = FitName(transfer.name, layout.nameColumns);
    line.append(layout.nameColumns - std::min(layout.nameColumns, Utf8Length(line)), ' ');
    char percent[8];
    static_cast<void>(
        std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100.0)));
    line += percent;
    if (layout.barColumns > 0) {
        const auto filled =
            static_cast<std::size_t>(fraction * static_cast<double>(layout.barColumns));
        line.append(" [").append(filled, '#').append(layout.barColumns - filled, '-').append("]");
    }
    line.append(" ").append(Summary(transfer, Seconds(now - transfer.started)));
    return line;
}

std::string TotalLine(const RunProgress& run) {
    // Appended piece by piece: prepending to a temporary makes GCC 12 warn
    // (-Wrestrict) about an overlap that cannot happen.
    std::string line;
    line.append("[")
        .append(std::to_string(run.filesDone))
        .append("/")
        .append(std::to_string(run.files))
        .append("] ")
        .append(HumanBytes(static_cast<double>(run.bytesDone)))
        .append(" of ")
        .append(HumanBytes(static_cast<double>(run.bytes)));
    const double rate = run.seconds > 0 ? static_cast<double>(run.bytesDone) / run.seconds : 0.0;
    if (rate > 0) {
        line.append(", ").append(HumanBytes(rate)).append("/s");
    }
    if (rate > 0 && run.seconds >= FirstEstimateAfter && run.bytes >= run.bytesDone) {
        line.append(", ")
            .append(Duration(static_cast<double>(run.bytes - run.bytesDone) / rate))
            .append(" left");
    }
    return line;
}

} // namespace trelvo::cli

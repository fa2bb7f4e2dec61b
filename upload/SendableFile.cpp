/*
 * Tells in a run's own outcomes why a file cannot be opened or examined. WhyNotSendable tries the
 * file and hands an open fault to OutcomeOf; the opened file stays in a local.
 */
#include "upload/SendableFile.h"

#include <variant>

namespace trelvo {

FileOutcome OutcomeOf(platform::OpenFault fault) {
    switch (fault) {
    case platform::OpenFault::NotFound:
        return FileOutcome::FileNotFound;
    case platform::OpenFault::IsFolder:
        return FileOutcome::FileIsFolder;
    case platform::OpenFault::NotRegularFile:
        return FileOutcome::NotRegularFile;
    case platform::OpenFault::NoPermission:
        return FileOutcome::NoPermission;
    case platform::OpenFault::LinkLoop:
        return FileOutcome::LinkLoop;
    case platform::OpenFault::PathTooLong:
        return FileOutcome::PathTooLong;
    case platform::OpenFault::Failed:
        break;
    }
    // Failed ends here, as would a value outside the enum.
    return FileOutcome::ReadError;
}

std::optional<FileOutcome> WhyNotSendable(const std::filesystem::path& path) {
    const auto opened = platform::InputFile::open(path);
    if (const auto* fault = std::get_if<platform::OpenFault>(&opened)) {
        return OutcomeOf(*fault);
    }
    // Opening is not enough: without a stamp the file counts as unreadable, although no OpenFault
    // was given.
    if (!std::get<platform::InputFile>(opened).stamp()) {
        return FileOutcome::ReadError;
    }
    return std::nullopt;
}

} // namespace trelvo

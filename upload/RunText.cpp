/*
 * Words the lines shown while a run waits, joining waits from WaitText and reasons from to_string.
 * The line builders append the file name as given, so escaping it is left to ShownFileName, called
 * beforehand.
 */
#include "upload/RunText.h"

#include "common/Text.h"
#include "upload/UploadRequest.h"

namespace trelvo {

std::string ShownFileName(const std::filesystem::path& path) {
    return Printable(DisplayFileName(path));
}

std::string RetryLine(std::string_view fileName, const RetryNotice& notice, LineDetail detail) {
    TransferOutcome reason = notice.reason;
    // Cleared in a copy: for an HttpError, to_string could otherwise end with a second wait beside
    // notice.delay.
    reason.retryAfter.reset();
    std::string line = "Retrying ";
    line.append(fileName)
        .append(" in ")
        .append(WaitText(notice.delay))
        .append(": ")
        .append(to_string(reason, detail));
    if (detail == LineDetail::Brief) {
        return line;
    }
    line.append(" (attempt ")
        .append(std::to_string(notice.attempt))
        .append(" of ")
        .append(std::to_string(notice.attempts))
        .append(")");
    return line;
}

std::string CancelGraceLine(std::string_view fileName, std::chrono::milliseconds grace) {
    std::string line = "Cancelling: waiting up to ";
    line.append(WaitText(grace)).append(" for the server's answer to ").append(fileName);
    return line;
}

} // namespace trelvo

#pragma once
// What every front end says of a run's waits, in the same words: the
// dialogs' status line and trelvo-upload's standard error.

#include "upload/RunObserver.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace trelvo {

// The file's name as every front end shows it (DisplayFileName), with what
// could move a terminal's cursor or turn the line around written as escapes:
// "cat\u202egpj.exe" must not read as a picture.
std::string ShownFileName(const std::filesystem::path& path);

// "Retrying b.jpg in 2 s: the connection broke off (attempt 2 of 4)". The
// reason leaves out the server's Retry-After: the line tells the wait itself.
// Briefly, without the addresses tried and the attempt.
std::string RetryLine(std::string_view fileName, const RetryNotice& notice,
                      LineDetail detail = LineDetail::Whole);

// "Cancelling: waiting up to 2 s for the server's answer to b.jpg".
std::string CancelGraceLine(std::string_view fileName, std::chrono::milliseconds grace);

} // namespace trelvo

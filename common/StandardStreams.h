#pragma once
// A program started with standard input, output or error closed would hand
// that number to the next file or socket it opens, and then write its
// console lines into it: an upload's request, a saved login, a journal.

namespace trelvo {

// Puts /dev/null where any of the three standard streams is closed. The
// first thing each program does, before it opens anything. (Nothing to do
// on Windows, whose handles are never reused this way.)
void KeepStandardStreamsOpen();

} // namespace trelvo

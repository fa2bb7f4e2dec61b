#pragma once
// Judges the server's reply as it arrives in pieces of any size. The markers
// decide first; then the HTTP status. The reply's framing tells when it is
// over, so a server that keeps the connection open does not hold the upload
// until its idle time-out, and bytes after the reply's end are not part of it.

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::string_view ErrorMarker = "TGERROR";
inline constexpr std::string_view ProcessMarker = "PROCESS";

enum class ReplyVerdict {
    Accepted,        // a 2xx reply, whole, without a marker
    LoginRejected,   // TGERROR
    ProcessingError, // TGERROR and PROCESS
    Redirect,        // a 3xx or 101 reply without a marker
    HttpError,       // any other status without a marker
    CutShort,        // no status line, or it ended before its framing's end
};

class ReplyReader {
public:
    // Bytes in the order they arrived; those after the reply's end are ignored.
    void feed(std::string_view bytes);

    // True once the reply's own framing says it is whole.
    bool complete() const { return m_state == State::Done; }

    // The bytes that belong to the reply so far.
    std::uint64_t bytesSeen() const { return m_bytes; }
    // The status of the latest status line, 0 before one has arrived whole.
    int status() const { return m_status; }
    bool sawMarker() const { return m_error; }
    // The verdict on what has arrived, as if the server closed now.
    ReplyVerdict verdict() const;

private:
    enum class State {
        StatusLine,
        Head,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        UntilClose,
        Done
    };

    void searchMarkers(std::string_view bytes);
    std::size_t consumeStatusLine(std::string_view bytes);
    std::size_t consumeHead(std::string_view bytes);
    std::size_t consumeLine(std::string_view bytes, bool& haveLine);
    void finishHead();
    void startChunk(std::string_view line);

    State m_state = State::StatusLine;
    std::uint64_t m_bytes = 0;
    int m_status = 0;
    std::string m_head; // the header lines of the reply being read, bounded
    std::string m_line; // a status, chunk-size or trailer line, bounded
    std::uint64_t m_remaining = 0;

    std::string m_markerTail; // the last bytes seen, for markers split across pieces
    bool m_error = false;
    bool m_process = false;
};

} // namespace trelvo

#pragma once
// Judges the server's reply as it arrives in pieces of any size. The markers
// decide; HTTP framing only tells when the reply is over, so a server that
// keeps the connection open does not hold the upload until its idle time-out.

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::string_view ErrorMarker = "TGERROR";
inline constexpr std::string_view ProcessMarker = "PROCESS";

enum class ReplyVerdict { Accepted, LoginRejected, ProcessingError, Failed };

class ReplyReader {
public:
    void feed(std::string_view bytes);

    // True once the reply's own framing says it is whole.
    bool complete() const { return m_state == State::Done; }

    std::uint64_t bytesSeen() const { return m_bytes; }
    int status() const { return m_status; }
    ReplyVerdict verdict() const;

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers, UntilClose, Done };

    bool cutShort() const;
    void searchMarkers(std::string_view bytes);
    std::size_t consumeHead(std::string_view bytes);
    std::size_t consumeLine(std::string_view bytes, bool& haveLine);
    void finishHead();
    void startChunk(std::string_view line);

    State m_state = State::Head;
    std::uint64_t m_bytes = 0;
    int m_status = 0;
    std::string m_head; // the head of the reply being read, bounded
    std::string m_line; // a chunk-size or trailer line, bounded
    std::uint64_t m_remaining = 0;
    bool m_chunked = false;
    bool m_haveLength = false;

    std::string m_markerTail; // the last bytes seen, for markers split across pieces
    bool m_error = false;
    bool m_process = false;
};

} // namespace trelvo

#pragma once
// Judges the server's reply as it arrives in pieces of any size. The markers
// decide first; then the HTTP status. The reply's framing, read by llhttp,
// tells when it is over, so a server that keeps the connection open does not
// hold the upload until its idle time-out, and bytes after the reply's end
// are not part of it.

#include "upload/PageCoding.h"

#include <cstdint>
#include <llhttp.h>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo {

// Anything larger is not a reply this service sends: past it the reply is no
// longer read as HTTP. The status line is judged on its own as soon as it is
// whole, so an error with a huge head is still named by its status. What is
// counted is the text of the head's lines (reason, names, values, trailers
// too), which does not depend on how the reads were cut.
inline constexpr std::uint64_t MaxReplyHeadBytes = std::uint64_t{64} * 1024;

inline constexpr std::string_view ErrorMarker = "TGERROR";
inline constexpr std::string_view ProcessMarker = "PROCESS";

enum class ReplyVerdict {
    Accepted,         // a 2xx reply, whole, without a marker
    LoginRejected,    // TGERROR
    ProcessingError,  // TGERROR and PROCESS
    Redirect,         // a 3xx or 101 reply without a marker
    HttpError,        // any other status without a marker
    CutShort,         // nothing came, or the reply ended before its framing's end
    Malformed,        // not HTTP, framing that contradicts itself, or a 2xx page
                      // that is not what its coding makes
    HeadTooLong,      // a head past the bound that any reply of this service keeps
    UnreadableCoding, // a 2xx page in a coding this program cannot undo
};

// How the server let the connection go: only a clean close ends a page that
// has no length of its own; a reset may have thrown its end away.
enum class ReplyEnd { Closed, Reset };

class ReplyReader {
public:
    ReplyReader();
    ReplyReader(ReplyReader&& other) noexcept = default;
    ReplyReader& operator=(ReplyReader&& other) noexcept = default;
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;
    ~ReplyReader() = default;

    // Bytes in the order they arrived; those after the reply's end are ignored.
    void feed(std::string_view bytes);

    // True once the reply's own framing says it is whole.
    bool complete() const { return m_complete; }
    // True once the final reply has begun (its status line is whole), or the
    // bytes are no HTTP reply: the server has answered, whatever follows.
    bool answered() const { return m_finalStatus || m_rejected; }
    // True once the bytes are no HTTP reply, or break their own framing:
    // nothing that follows makes them one.
    bool broken() const { return m_rejected; }

    // The bytes that belong to the reply so far.
    std::uint64_t bytesSeen() const { return m_bytes; }
    // The status of the latest status line, 0 before one has arrived whole.
    int status() const { return m_status; }
    // The verdict on what has arrived, as if the connection ended now in `end`.
    ReplyVerdict verdict(ReplyEnd end = ReplyEnd::Closed) const;
    // The final reply's Retry-After value as sent, trimmed; empty when it had none.
    const std::string& retryAfter() const { return m_retryAfter; }
    // With UnreadableCoding: the coding's name as the server gave it, printable.
    const std::string& coding() const { return m_unreadableCoding; }

private:
    // A marker of the server's own text decides the verdict over the status.
    bool sawMarker() const;

    // Finds the markers in a text that arrives in pieces; a break ends the
    // text, so that no marker is found across it.
    class MarkerSearch {
    public:
        void search(std::string_view text);
        void breakText() { m_tail.clear(); }
        bool error() const { return m_error; }
        bool process() const { return m_process; }

    private:
        std::string m_tail; // the last bytes of the text, for markers split across pieces
        bool m_error = false;
        bool m_process = false;
    };

    enum class Span { None, Status, HeaderField, HeaderValue, Body };

    static const llhttp_settings_t& Settings();
    static ReplyReader& Of(llhttp_t* parser);
    int spoken(Span span, std::string_view text);
    void pageBegins();

    llhttp_t m_parser{};
    std::uint64_t m_bytes = 0;
    std::uint64_t m_headBytes = 0; // of the head being read, against its bound
    int m_status = 0;
    bool m_finalStatus = false;
    bool m_headersDone = false; // of the final reply
    bool m_complete = false;
    bool m_rejected = false; // llhttp refused the bytes, or the head outgrew its bound
    bool m_headTooLong = false;

    // The header being read, kept only as far as telling the kept ones apart needs.
    enum class Kept { None, RetryAfter, TransferCoding, ContentCoding };
    std::string m_headerName;
    Kept m_kept = Kept::None;
    std::string m_retryAfter;
    // The final reply's codings as its head names them, kept up to a bound.
    std::string m_transferCodings;
    std::string m_contentCodings;

    // How the final reply's page is read: as it came, through a decoder, or
    // not at all, in a coding that cannot be undone.
    std::optional<PageDecoder> m_decoder;
    std::string m_unreadableCoding;
    bool m_codedPage = false; // a byte of the final reply's page came

    MarkerSearch m_said; // what the server said: its heads' text and its decoded page
    MarkerSearch m_raw;  // every byte as it came, framing and all
    Span m_lastSpan = Span::None;
};

} // namespace trelvo

#include "upload/ReplyReader.h"

#include "common/Text.h"

#include <algorithm>
#include <vector>

namespace trelvo {
namespace {

// Retry-After is a number of seconds or an HTTP date: anything longer is
// neither, and is not kept.
constexpr std::size_t MaxRetryAfterBytes = 64;
constexpr std::string_view RetryAfterHeader = "retry-after";
constexpr std::string_view TransferEncodingHeader = "transfer-encoding";
constexpr std::string_view ContentEncodingHeader = "content-encoding";
// Enough of a header's name to tell the longest of those kept from the rest.
constexpr std::size_t MaxNameKept = TransferEncodingHeader.size() + 1;

// No server stacks codings in a list longer than this; the part kept of a
// longer one still names what cannot be read.
constexpr std::size_t MaxCodingsBytes = 256;
// A coding's name as the user is told it.
constexpr std::size_t MaxCodingNameBytes = 32;

bool IsInterim(int status) {
    return status >= 100 && status < 200 && status != 101;
}

ReplyVerdict ByStatus(int status) {
    if (status >= 200 && status < 300) {
        return ReplyVerdict::Accepted;
    }
    // A portal's login page or a moved service: the picture went nowhere.
    if ((status >= 300 && status < 400) || status == 101) {
        return ReplyVerdict::Redirect;
    }
    return ReplyVerdict::HttpError;
}

std::string_view Text(const char* at, std::size_t length) {
    return {at, length};
}

void AppendBounded(std::string& kept, std::string_view text, std::size_t bound) {
    if (kept.size() <= bound) {
        kept.append(text.substr(0, bound + 1 - kept.size()));
    }
}

} // namespace

void ReplyReader::MarkerSearch::search(std::string_view text) {
    if ((m_error && m_process) || text.empty()) {
        return;
    }
    // The seam between the text so far and this piece, then this piece alone.
    constexpr std::size_t keep = 6; // both markers are seven bytes long
    std::string seam = m_tail;
    seam.append(text.substr(0, std::min(keep, text.size())));
    for (const std::string_view part : {std::string_view(seam), text}) {
        m_error = m_error || part.find(ErrorMarker) != std::string_view::npos;
        m_process = m_process || part.find(ProcessMarker) != std::string_view::npos;
    }
    if (text.size() >= keep) {
        m_tail.assign(text.substr(text.size() - keep));
    } else {
        m_tail = seam.substr(seam.size() > keep ? seam.size() - keep : 0);
    }
}

// Where the markers count. The server speaks in the text of each head (the
// status line's reason, each header line's name and value, the trailers
// too) and in its page as decoded, with the chunk framing taken out and its
// gzip or deflate undone (a page in any other coding says nothing): a marker
// split across chunks is found, and chunk sizes and extensions, which are
// framing, never make one. A marker never spans two of those texts (a name
// and its value, two lines, the head and the page). Only a reply that llhttp
// rejects is searched as raw bytes as well: it is never an acceptance, but a
// marker anywhere in it still chooses what the user is told, as for a bare
// "TGERROR" from a server that speaks no HTTP at all.
const llhttp_settings_t& ReplyReader::Settings() {
    static const llhttp_settings_t settings = [] {
        llhttp_settings_t s{};
        llhttp_settings_init(&s);
        s.on_message_begin = [](llhttp_t* p) {
            ReplyReader& r = Of(p);
            r.m_headBytes = 0;
            r.m_lastSpan = Span::None;
            r.m_said.breakText();
            r.m_headerName.clear();
            r.m_kept = Kept::None;
            r.m_retryAfter.clear();
            r.m_transferCodings.clear();
            r.m_contentCodings.clear();
            return 0;
        };
        s.on_version_complete = [](llhttp_t* p) {
            // Another version is another protocol, however alike its first line.
            return llhttp_get_http_major(p) == 1 ? 0 : -1;
        };
        s.on_status = [](llhttp_t* p, const char* at, std::size_t length) {
            return Of(p).spoken(Span::Status, Text(at, length));
        };
        s.on_status_complete = [](llhttp_t* p) {
            ReplyReader& r = Of(p);
            r.m_status = llhttp_get_status_code(p);
            r.m_finalStatus = r.m_finalStatus || !IsInterim(r.m_status);
            // An interim reply has no page, whatever its head says of one: a
            // length and a chunked coding in it together contradict nothing.
            llhttp_set_lenient_chunked_length(p, IsInterim(r.m_status) ? 1 : 0);
            r.spoken(Span::None, {});
            return 0;
        };
        s.on_header_field = [](llhttp_t* p, const char* at, std::size_t length) {
            ReplyReader& r = Of(p);
            AppendBounded(r.m_headerName, Text(at, length), MaxNameKept);
            return r.spoken(Span::HeaderField, Text(at, length));
        };
        s.on_header_value = [](llhttp_t* p, const char* at, std::size_t length) {
            ReplyReader& r = Of(p);
            switch (r.m_kept) {
            case Kept::RetryAfter:
                AppendBounded(r.m_retryAfter, Text(at, length), MaxRetryAfterBytes);
                break;
            case Kept::TransferCoding:
                AppendBounded(r.m_transferCodings, Text(at, length), MaxCodingsBytes);
                break;
            case Kept::ContentCoding:
                AppendBounded(r.m_contentCodings, Text(at, length), MaxCodingsBytes);
                break;
            case Kept::None:
                break;
            }
            return r.spoken(Span::HeaderValue, Text(at, length));
        };
        s.on_header_field_complete = [](llhttp_t* p) {
            ReplyReader& r = Of(p);
            // An interim reply's head asks nothing of the client.
            r.m_kept = IsInterim(r.m_status)                                  ? Kept::None
                       : EqualsNoCase(r.m_headerName, RetryAfterHeader)       ? Kept::RetryAfter
                       : EqualsNoCase(r.m_headerName, TransferEncodingHeader) ? Kept::TransferCoding
                       : EqualsNoCase(r.m_headerName, ContentEncodingHeader)  ? Kept::ContentCoding
                                                                              : Kept::None;
            if (r.m_kept == Kept::RetryAfter) {
                r.m_retryAfter.clear(); // the last of several counts
            }
            // Several lines of one list are one list.
            std::string& codings =
                r.m_kept == Kept::TransferCoding ? r.m_transferCodings : r.m_contentCodings;
            if (r.m_kept != Kept::RetryAfter && r.m_kept != Kept::None && !codings.empty()) {
                codings += ',';
            }
            r.m_headerName.clear();
            return r.spoken(Span::None, {});
        };
        s.on_header_value_complete = [](llhttp_t* p) {
            ReplyReader& r = Of(p);
            if (r.m_kept == Kept::RetryAfter) {
                r.m_retryAfter = r.m_retryAfter.size() > MaxRetryAfterBytes
                                     ? std::string()
                                     : std::string(Trim(r.m_retryAfter));
            }
            r.m_kept = Kept::None;
            return r.spoken(Span::None, {});
        };
        s.on_headers_complete = [](llhttp_t* p) {
            ReplyReader& r = Of(p);
            r.spoken(Span::None, {});
            if (IsInterim(r.m_status)) {
                return 1; // no page: the next reply follows at once
            }
            r.m_headersDone = true;
            r.pageBegins();
            return 0;
        };
        s.on_body = [](llhttp_t* p, const char* at, std::size_t length) {
            return Of(p).spoken(Span::Body, Text(at, length));
        };
        s.on_message_complete = [](llhttp_t* p) {
            ReplyReader& r = Of(p);
            r.spoken(Span::None, {});
            if (IsInterim(r.m_status)) {
                return 0; // a 100 Continue or the like: the real reply follows
            }
            // The reply ends here: whatever follows is not part of it.
            r.m_complete = true;
            return static_cast<int>(HPE_PAUSED);
        };
        return s;
    }();
    return settings;
}

ReplyReader& ReplyReader::Of(llhttp_t* parser) {
    return *static_cast<ReplyReader*>(parser->data);
}

ReplyReader::ReplyReader() {
    llhttp_init(&m_parser, HTTP_RESPONSE, &Settings());
    m_parser.data = this;
}

// The codings of the final reply's page, undone where they can be: the
// transfer codings were applied last, so they come off first. Chunked is
// llhttp's to undo; anywhere but last it is one more coding this program
// does not read.
void ReplyReader::pageBegins() {
    std::vector<std::string> codings = CodingsOf(m_contentCodings);
    std::vector<std::string> transfer = CodingsOf(m_transferCodings);
    if (!transfer.empty() && EqualsNoCase(transfer.back(), "chunked")) {
        transfer.pop_back();
    }
    codings.insert(codings.end(), transfer.begin(), transfer.end());
    if (m_contentCodings.size() > MaxCodingsBytes || m_transferCodings.size() > MaxCodingsBytes) {
        codings.emplace_back("?"); // a list cut off: what its end named is unknown
    }
    if (const auto unreadable = UnreadableCoding(codings)) {
        m_unreadableCoding = Printable(*unreadable, MaxCodingNameBytes);
    } else if (!codings.empty()) {
        m_decoder.emplace(codings);
    }
}

int ReplyReader::spoken(Span span, std::string_view text) {
    if (span != m_lastSpan) {
        m_said.breakText();
        m_lastSpan = span;
    }
    if (span == Span::None) {
        return 0;
    }
    if (span == Span::Body) {
        m_codedPage = true;
        if (m_decoder) {
            m_decoder->decode(text, [this](std::string_view page) { m_said.search(page); });
        } else if (m_unreadableCoding.empty()) {
            m_said.search(text);
        }
        // A coding that cannot be undone hides the page: its bytes are no words.
        return 0;
    }
    m_said.search(text);
    m_headBytes += text.size();
    if (m_headBytes > MaxReplyHeadBytes) {
        m_headTooLong = true;
        return -1; // llhttp stops with a user error: the reply is given up as HTTP
    }
    return 0;
}

void ReplyReader::feed(std::string_view bytes) {
    if (m_complete || bytes.empty()) {
        return;
    }
    std::size_t own = bytes.size();
    if (!m_rejected) {
        m_parser.data = this;
        const llhttp_errno_t result = llhttp_execute(&m_parser, bytes.data(), bytes.size());
        if (result == HPE_PAUSED || result == HPE_PAUSED_UPGRADE) {
            // The reply is whole: the bytes up to its end are its own.
            m_complete = true;
            own = static_cast<std::size_t>(llhttp_get_error_pos(&m_parser) - bytes.data());
        } else if (result != HPE_OK) {
            // Not HTTP, or framing that contradicts itself: its end is the
            // server's close, and it is never an acceptance.
            m_rejected = true;
        }
    }
    m_bytes += own;
    m_raw.search(bytes.substr(0, own));
}

bool ReplyReader::sawMarker() const {
    return m_said.error() || (m_rejected && m_raw.error());
}

ReplyVerdict ReplyReader::verdict(ReplyEnd end) const {
    if (sawMarker()) {
        const bool process = m_said.process() || (m_rejected && m_raw.process());
        return process ? ReplyVerdict::ProcessingError : ReplyVerdict::LoginRejected;
    }
    if (m_rejected) {
        // The status decides as soon as its line is whole; a success in a
        // reply that breaks its own framing is no acceptance.
        if (m_finalStatus && ByStatus(m_status) != ReplyVerdict::Accepted) {
            return ByStatus(m_status);
        }
        return m_headTooLong ? ReplyVerdict::HeadTooLong : ReplyVerdict::Malformed;
    }
    // A page without a length ends with the server's clean close; only then
    // is the close its end.
    const bool whole = m_complete || (end == ReplyEnd::Closed && m_headersDone &&
                                      llhttp_message_needs_eof(&m_parser) != 0);
    // A reply that stopped before its own framing said it would: the part
    // that never came may have held a marker, so it is no acceptance.
    if (!whole) {
        return ReplyVerdict::CutShort;
    }
    // As for a reply that breaks its framing: a page that cannot be read
    // hides no acceptance, but an error or a redirect is told by its status,
    // which is what says whether to try again and when.
    if (const ReplyVerdict byStatus = ByStatus(m_status); byStatus != ReplyVerdict::Accepted) {
        return byStatus;
    }
    if (m_codedPage && !m_unreadableCoding.empty()) {
        return ReplyVerdict::UnreadableCoding;
    }
    // Closed by the server, the page is whole only if its coding says so too.
    if (m_decoder && (m_decoder->broken() || !m_decoder->whole())) {
        return ReplyVerdict::Malformed;
    }
    return ReplyVerdict::Accepted;
}

} // namespace trelvo

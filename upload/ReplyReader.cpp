#include "upload/ReplyReader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace trelvo {
namespace {

// Anything larger is not a reply this service sends; past it the framing is
// given up and the reply is read until the server closes. The status line is
// judged on its own as soon as it is whole, so the bound never changes a verdict.
constexpr std::size_t MaxHeadBytes = std::size_t{64} * 1024;
constexpr std::size_t MaxLineBytes = std::size_t{4} * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// "HTTP/x.y NNN reason": the three digits, or 0 for anything else.
int ParseStatusLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) {
        return 0;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    const auto rest = line.substr(space + 1);
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) {
        return 0;
    }
    int status = 0;
    const auto [ptr, error] = std::from_chars(rest.data(), rest.data() + 3, status);
    if (error != std::errc{} || ptr != rest.data() + 3 || status < 100) {
        return 0;
    }
    return status;
}

} // namespace

void ReplyReader::searchMarkers(std::string_view bytes) {
    if ((m_error && m_process) || bytes.empty()) {
        return;
    }
    // The seam between the previous piece and this one, then this piece alone.
    constexpr std::size_t keep = 6; // both markers are seven bytes long
    std::string seam = m_markerTail;
    seam.append(bytes.substr(0, std::min(keep, bytes.size())));
    for (const std::string_view text : {std::string_view(seam), bytes}) {
        m_error = m_error || text.find(ErrorMarker) != std::string_view::npos;
        m_process = m_process || text.find(ProcessMarker) != std::string_view::npos;
    }
    if (bytes.size() >= keep) {
        m_markerTail.assign(bytes.substr(bytes.size() - keep));
    } else {
        m_markerTail = seam.substr(seam.size() > keep ? seam.size() - keep : 0);
    }
}

void ReplyReader::feed(std::string_view bytes) {
    std::string_view rest = bytes;
    while (!rest.empty() && m_state != State::Done && m_state != State::UntilClose) {
        switch (m_state) {
        case State::StatusLine:
            rest.remove_prefix(consumeStatusLine(rest));
            break;
        case State::Head:
            rest.remove_prefix(consumeHead(rest));
            break;
        case State::Body:
        case State::ChunkData: {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, rest.size()));
            m_remaining -= take;
            rest.remove_prefix(take);
            if (m_remaining == 0) {
                m_state = m_state == State::Body ? State::Done : State::ChunkDataEnd;
            }
            break;
        }
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailers: {
            bool haveLine = false;
            rest.remove_prefix(consumeLine(rest, haveLine));
            if (!haveLine) {
                break;
            }
            const std::string line = std::exchange(m_line, {});
            if (m_state == State::ChunkSize) {
                startChunk(line);
            } else if (m_state == State::ChunkDataEnd) {
                m_state = Trim(line).empty() ? State::ChunkSize : State::UntilClose;
            } else if (Trim(line).empty()) {
                m_state = State::Done;
            }
            break;
        }
        case State::UntilClose:
        case State::Done:
            break;
        }
    }
    if (m_state == State::UntilClose) {
        rest = {}; // a reply without framing runs until the server closes
    }
    // The reply is what came up to its own end, however the reads were cut:
    // bytes after it (a second reply, a stray marker) are not part of this
    // file's answer.
    const auto own = bytes.substr(0, bytes.size() - rest.size());
    m_bytes += own.size();
    searchMarkers(own);
}

std::size_t ReplyReader::consumeLine(std::string_view bytes, bool& haveLine) {
    const auto newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    if (m_line.size() + take > MaxLineBytes) {
        m_state = State::UntilClose;
        haveLine = false;
        return bytes.size();
    }
    m_line.append(bytes.substr(0, take));
    haveLine = newline != std::string_view::npos;
    if (haveLine) {
        m_line.pop_back(); // '\n'
        if (!m_line.empty() && m_line.back() == '\r') {
            m_line.pop_back();
        }
    }
    return take;
}

std::size_t ReplyReader::consumeStatusLine(std::string_view bytes) {
    bool haveLine = false;
    const std::size_t used = consumeLine(bytes, haveLine);
    if (!haveLine) {
        return used;
    }
    const std::string line = std::exchange(m_line, {});
    if (line.empty()) {
        return used; // a stray line end before a status line
    }
    // The status decides as soon as its line is whole, whatever follows.
    m_status = ParseStatusLine(line);
    if (m_status == 0) {
        // Not an HTTP reply: its end is the server's close, and only the
        // markers can speak for it.
        m_state = State::UntilClose;
        return used;
    }
    m_head.assign(1, '\n'); // the status line's end, so the head may end at once
    m_state = State::Head;
    return used;
}

std::size_t ReplyReader::consumeHead(std::string_view bytes) {
    const std::size_t before = m_head.size();
    m_head.append(bytes.substr(
        0, std::min(bytes.size(), MaxHeadBytes + 4 - std::min(before, MaxHeadBytes + 4))));
    // The head ends at its first empty line, whichever line end the server
    // uses, wherever the reads were cut. Only the new bytes and the two
    // before them can complete it.
    const std::size_t from = before >= 2 ? before - 2 : 0;
    auto end = m_head.find("\n\r\n", from);
    std::size_t endLength = 3;
    if (const auto bare = m_head.find("\n\n", from); bare < end) {
        end = bare;
        endLength = 2;
    }
    if (end == std::string::npos) {
        // Give up only on a head that is over the bound whatever the cuts.
        if (m_head.size() >= MaxHeadBytes + 4) {
            m_head.clear();
            m_state = State::UntilClose;
            return bytes.size();
        }
        return m_head.size() - before;
    }
    const std::size_t used = end + endLength - before;
    m_head.resize(end);
    finishHead();
    return used;
}

void ReplyReader::finishHead() {
    const std::string head = std::exchange(m_head, {});
    if (m_status >= 100 && m_status < 200 && m_status != 101) {
        m_state = State::StatusLine; // an interim reply; the real one follows
        return;
    }

    bool chunked = false;
    bool haveLength = false;
    bool badLength = false;
    std::string_view rest(head);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto name = Trim(line.substr(0, colon));
        const auto value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Transfer-Encoding")) {
            chunked = value.size() >= 7 && EqualsNoCase(value.substr(value.size() - 7), "chunked");
        } else if (EqualsNoCase(name, "Content-Length")) {
            std::uint64_t length = 0;
            const auto [ptr, error] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            if (error != std::errc{} || ptr != value.data() + value.size() ||
                (haveLength && length != m_remaining)) {
                badLength = true;
            }
            m_remaining = length;
            haveLength = true;
        }
    }
    const bool framed = m_status != 101 && (chunked || (haveLength && !badLength));
    if (m_status == 204 || m_status == 304) {
        m_state = State::Done;
    } else if (!framed) {
        m_state = State::UntilClose;
    } else if (chunked) {
        m_state = State::ChunkSize;
    } else {
        m_state = m_remaining == 0 ? State::Done : State::Body;
    }
}

void ReplyReader::startChunk(std::string_view line) {
    auto size = Trim(line.substr(0, line.find(';')));
    std::uint64_t length = 0;
    const auto [ptr, error] = std::from_chars(size.data(), size.data() + size.size(), length, 16);
    if (size.empty() || error != std::errc{} || ptr != size.data() + size.size()) {
        m_state = State::UntilClose;
        return;
    }
    if (length == 0) {
        m_state = State::Trailers;
        return;
    }
    m_remaining = length;
    m_state = State::ChunkData;
}

ReplyVerdict ReplyReader::verdict() const {
    if (m_error) {
        return m_process ? ReplyVerdict::ProcessingError : ReplyVerdict::LoginRejected;
    }
    // A reply that stopped before its own framing said it would: the part
    // that never came may have held a marker, so it is no acceptance.
    if (m_state != State::Done && (m_state != State::UntilClose || m_status == 0)) {
        return ReplyVerdict::CutShort;
    }
    if (m_status >= 200 && m_status < 300) {
        return ReplyVerdict::Accepted;
    }
    // A portal's login page or a moved service: the picture went nowhere.
    if ((m_status >= 300 && m_status < 400) || m_status == 101) {
        return ReplyVerdict::Redirect;
    }
    return ReplyVerdict::HttpError;
}

} // namespace trelvo

#include "ReplyReader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace trelvo {
namespace {

// Anything larger is not a reply this service sends; past it the framing is
// given up and the reply is read until the server closes.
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

} // namespace

void ReplyReader::searchMarkers(std::string_view bytes) {
    if (m_error && m_process) {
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
    m_bytes += bytes.size();
    searchMarkers(bytes);

    while (!bytes.empty()) {
        switch (m_state) {
        case State::Head:
            bytes.remove_prefix(consumeHead(bytes));
            break;
        case State::Body: {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, bytes.size()));
            m_remaining -= take;
            bytes.remove_prefix(take);
            if (m_remaining == 0) {
                m_state = State::Done;
            }
            break;
        }
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailers: {
            bool haveLine = false;
            bytes.remove_prefix(consumeLine(bytes, haveLine));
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
        case State::ChunkData: {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, bytes.size()));
            m_remaining -= take;
            bytes.remove_prefix(take);
            if (m_remaining == 0) {
                m_state = State::ChunkDataEnd;
            }
            break;
        }
        case State::UntilClose:
        case State::Done:
            // Bytes after the reply's end, or a reply without framing: only
            // the markers count, and they have been searched.
            return;
        }
    }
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

std::size_t ReplyReader::consumeHead(std::string_view bytes) {
    const std::size_t before = m_head.size();
    m_head.append(bytes.substr(
        0, std::min(bytes.size(), MaxHeadBytes + 4 - std::min(before, MaxHeadBytes + 4))));
    // The head ends at its first empty line, whichever line end the server
    // uses, wherever the reads were cut. Only the new bytes and the three
    // before them can complete it.
    const std::size_t from = before >= 3 ? before - 3 : 0;
    auto end = m_head.find("\r\n\r\n", from);
    std::size_t endLength = 4;
    if (const auto bare = m_head.find("\n\n", from); bare < end) {
        end = bare;
        endLength = 2;
    }
    if (end == std::string::npos) {
        // Give up only on a head that is over the bound whatever the cuts.
        if (m_head.size() >= MaxHeadBytes + 4) {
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
    std::string_view rest(head);
    const auto lineEnd = rest.find('\n');
    const std::string_view statusLine = Trim(rest.substr(0, lineEnd));
    rest = lineEnd == std::string_view::npos ? std::string_view{} : rest.substr(lineEnd + 1);

    int status = 0;
    if (statusLine.starts_with("HTTP/")) {
        const auto space = statusLine.find(' ');
        if (space != std::string_view::npos) {
            const auto code = statusLine.substr(space + 1, 3);
            const auto [ptr, error] =
                std::from_chars(code.data(), code.data() + code.size(), status);
            if (error != std::errc{} || ptr != code.data() + code.size()) {
                status = 0;
            }
        }
    }
    if (status == 0) {
        // Not an HTTP reply: read it until the server closes, as specified.
        m_state = State::UntilClose;
        return;
    }
    m_status = status;
    if (status >= 100 && status < 200 && status != 101) {
        m_state = State::Head; // an interim reply; the real one follows
        return;
    }

    m_chunked = false;
    m_haveLength = false;
    bool badLength = false;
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
            m_chunked =
                value.size() >= 7 && EqualsNoCase(value.substr(value.size() - 7), "chunked");
        } else if (EqualsNoCase(name, "Content-Length")) {
            std::uint64_t length = 0;
            const auto [ptr, error] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            if (error != std::errc{} || ptr != value.data() + value.size() ||
                (m_haveLength && length != m_remaining)) {
                badLength = true;
            }
            m_remaining = length;
            m_haveLength = true;
        }
    }
    const bool framed = status != 101 && (m_chunked || (m_haveLength && !badLength));
    if (status == 204 || status == 304) {
        m_state = State::Done;
    } else if (!framed) {
        m_state = State::UntilClose;
    } else if (m_chunked) {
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
    if (m_bytes == 0 || m_status >= 400 || cutShort()) {
        return ReplyVerdict::Failed;
    }
    return ReplyVerdict::Accepted;
}

// An HTTP reply that stopped before its own framing said it would: the part
// that never came may have held a marker, so it is no acceptance.
bool ReplyReader::cutShort() const {
    switch (m_state) {
    case State::Head:
        return m_status != 0 || m_head.starts_with("HTTP/");
    case State::Body:
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkDataEnd:
    case State::Trailers:
        return true;
    case State::UntilClose:
    case State::Done:
        break;
    }
    return false;
}

} // namespace trelvo

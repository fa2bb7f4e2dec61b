/*
 * Builds HTML text for the pages: two encoders make outside text fit for markup or for a URL, and
 * Page wraps a finished body in the common frame.
 */
#include "standin/Html.h"

namespace trelvo::standin {

// Goes through the input once, so the ampersands it writes are not escaped again. Both kinds of
// quote are covered, which makes the result fit for attributes as well as text.
std::string HtmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string UrlEncodeSegment(std::string_view text) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed, and a byte above 0x7F would then give a negative index into
        // hex. As unsigned, 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0Fu];
        }
    }
    return encoded;
}

// Escapes the title but inserts bodyHtml as it stands, so the caller must already have escaped any
// outside text in it.
std::string Page(std::string_view title, std::string_view bodyHtml) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    page.append(HtmlEscape(title));
    page.append("</title><style>"
                "body{font-family:sans-serif;margin:2em;max-width:60em}"
                "ul.pictures{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:1em}"
                "ul.pictures li{width:12em;word-wrap:break-word}"
                "ul.pictures img{max-width:12em;max-height:12em;display:block}"
                "label{display:block;margin:.5em 0}"
                "</style></head><body>\n");
    page.append(bodyHtml);
    page.append("\n</body></html>\n");
    return page;
}

} // namespace trelvo::standin

#pragma once
// The few pieces of HTML the stand-in writes; every text from a client or
// the store passes through HtmlEscape or UrlEncodeSegment on its way out.

#include <string>
#include <string_view>

namespace trelvo::standin {

std::string HtmlEscape(std::string_view text);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX: one path segment of a URL.
std::string UrlEncodeSegment(std::string_view text);
std::string Page(std::string_view title, std::string_view bodyHtml);

} // namespace trelvo::standin

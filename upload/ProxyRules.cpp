/*
 * Decides whether a request to a host goes straight to it or through an HTTP proxy, and turns the
 * proxy setting that counts into an endpoint. ProxySettingsFromEnvironment takes a snapshot of the
 * environment and the system settings; ChooseProxy then works on that snapshot alone. It asks the
 * bypass list first, next takes the first setting that is set, and only then parses that one
 * value. A result with neither proxy nor error means a direct connection. The helpers pass around
 * views into the settings' strings, so those strings must outlive the call.
 */
#include "upload/ProxyRules.h"

#include "common/Text.h"
#include "upload/platform/Platform.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace trelvo {
namespace {

// The parts are trimmed views into `text`, not copies. Empty parts are dropped, so "a,,b" gives
// "a" and "b", and callers never see an empty entry.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto end = text.find_first_of(separators);
        if (const auto part = Trim(text.substr(0, end)); !part.empty()) {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return parts;
}

std::string_view WithoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::string PercentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // A '%' without two hex digits after it stays as it is: "%4" at the end and "%zz" both
        // pass through unchanged. The pointer check demands that both digits were read, since
        // from_chars would also stop content after one.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
                text.data() + i + 3) {
            decoded += static_cast<char>(value);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string Base64(std::string_view bytes) {
    constexpr std::string_view Digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        const std::size_t have = std::min<std::size_t>(3, bytes.size() - i);
        for (std::size_t j = 0; j < 3; ++j) {
            group = (group << 8U) | (j < have ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        }
        // N input bytes fill N + 1 digits and '=' pads the rest. The single byte "a" (0x61) makes
        // the group 0x610000, whose first two digits are 24 and 16: "YQ==".
        for (std::size_t j = 0; j < 4; ++j) {
            text += j <= have ? Digits[(group >> (18 - 6 * j)) & 0x3fU] : '=';
        }
    }
    return text;
}

// A byte that would end or split a header line, or the request line.
bool BreaksTheRequest(char c) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

struct ParsedProxy {
    std::optional<ProxyEndpoint> proxy;
    std::string reason; // why not, when `proxy` is empty
};

ParsedProxy ParseProxyUrl(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        if (!EqualsNoCase(url.substr(0, scheme), "http")) {
            return {{}, "only http:// proxies are supported"};
        }
        url.remove_prefix(scheme + 3);
    }
    // The path goes before the login is looked for, so an '@' in a path is not taken for the
    // login's end. A '/', '?' or '#' in a password has to be written percent-coded, as in "%2F".
    url = url.substr(0, url.find_first_of("/?#"));
    ProxyEndpoint proxy;
    // The last '@' ends the login, so a password may hold a bare one: "u:p@q@host" gives the
    // password "p@q".
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        const auto login = url.substr(0, at);
        const auto colon = login.find(':');
        // Decoding comes after the split at the first colon, so a coded "%3A" is never taken for
        // the separator.
        const std::string user = PercentDecoded(login.substr(0, colon));
        const std::string password = colon == std::string_view::npos
                                         ? std::string()
                                         : PercentDecoded(login.substr(colon + 1));
        proxy.authorization = "Basic " + Base64(user + ":" + password);
        url.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        if (close == std::string_view::npos) {
            return {{}, "its IPv6 address has no closing bracket"};
        }
        proxy.host = std::string(url.substr(1, close - 1));
        url.remove_prefix(close + 1);
        if (!url.empty() && url.front() != ':') {
            return {{}, "there is text after its address"};
        }
        portText = url.empty() ? url : url.substr(1);
        // `host` is the bare address, while `name` keeps the brackets so that the port added below
        // stays distinct: "[::1]:3128" gives "::1" and "[::1]:3128".
        proxy.name = "[" + proxy.host + "]";
    } else {
        // The first colon ends the host, so an IPv6 address needs its brackets: a bare "fe80::1"
        // would give the port text ":1", which is refused below.
        const auto colon = url.find(':');
        proxy.host = std::string(url.substr(0, colon));
        portText = colon == std::string_view::npos ? std::string_view{} : url.substr(colon + 1);
        proxy.name = proxy.host;
    }
    if (proxy.host.empty()) {
        return {{}, "it names no host"};
    }
    if (std::any_of(proxy.host.begin(), proxy.host.end(), BreaksTheRequest)) {
        return {{}, "its host holds a space or a control character"};
    }
    proxy.port = DefaultProxyPort;
    if (!portText.empty()) {
        unsigned long port = 0;
        const auto [end, error] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The end check refuses trailing text such as "80x", and the error check a number too big
        // for the type. The range is tested before the cast, which would otherwise turn 65537 into
        // 1.
        if (error != std::errc{} || end != portText.data() + portText.size() || port == 0 ||
            port > 65535) {
            return {{}, "its port is not a number from 1 to 65535"};
        }
        proxy.port = static_cast<std::uint16_t>(port);
    }
    proxy.name += ':';
    proxy.name += std::to_string(proxy.port);
    return {std::move(proxy), {}};
}

// A bypass entry of the Windows settings: "*" stands for any run of characters.
bool WildcardMatches(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) {
        return text.empty();
    }
    if (pattern.front() == '*') {
        // The star tries every length, the whole text included, so a trailing "*" also matches
        // nothing. "*.corp" matches "a.corp" once one character is skipped.
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (WildcardMatches(pattern.substr(1), text.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    return !text.empty() && LowerAscii(pattern.front()) == LowerAscii(text.front()) &&
           WildcardMatches(pattern.substr(1), text.substr(1));
}

bool SystemBypassMatches(std::string_view host, std::string_view list) {
    for (std::string_view entry : Split(list, "; \t\r\n")) {
        if (EqualsNoCase(entry, "<local>")) {
            // The colon test keeps an IPv6 address, which has no dot either, from passing as a
            // local name.
            if (host.find('.') == std::string_view::npos &&
                host.find(':') == std::string_view::npos) {
                return true;
            }
            continue;
        }
        if (const auto scheme = entry.find("://"); scheme != std::string_view::npos) {
            entry.remove_prefix(scheme + 3);
        }
        if (WildcardMatches(WithoutBrackets(entry), host)) {
            return true;
        }
    }
    return false;
}

// The http entry of a system proxy list, or the entry that serves every scheme.
std::string_view SystemHttpProxy(std::string_view list) {
    // Held back until the list ends, because a later "http=" entry wins: "a:80;http=b:81" gives
    // "b:81". A list with only other schemes gives an empty view, which ChooseProxy takes as no
    // proxy.
    std::string_view forAll;
    for (const std::string_view entry : Split(list, "; \t\r\n")) {
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (forAll.empty()) {
                forAll = entry;
            }
        } else if (EqualsNoCase(entry.substr(0, equals), "http")) {
            return entry.substr(equals + 1);
        }
    }
    return forAll;
}

// Keeps unset (nullopt) apart from set but empty (""), a difference ChooseProxy relies on. The
// value is copied, as a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

} // namespace

bool NoProxyMatches(std::string_view host, std::string_view list) {
    // Only a star standing alone means every server; as one entry among others it is compared
    // literally.
    if (Trim(list) == "*") {
        return true;
    }
    host = WithoutBrackets(host);
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    for (std::string_view entry : Split(list, ", \t")) {
        entry = WithoutBrackets(entry);
        while (entry.starts_with('.')) {
            entry.remove_prefix(1);
        }
        if (entry.ends_with('.')) {
            entry.remove_suffix(1);
        }
        if (entry.empty()) {
            continue;
        }
        if (EqualsNoCase(host, entry)) {
            return true;
        }
        // A name under the entry; an address never is, 10.0.0.1 is not under 0.0.1.
        const bool address = host.find(':') != std::string_view::npos ||
                             std::all_of(host.begin(), host.end(), [](char c) {
                                 return c == '.' || std::isdigit(static_cast<unsigned char>(c));
                             });
        if (!address && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            EqualsNoCase(host.substr(host.size() - entry.size()), entry)) {
            return true;
        }
    }
    return false;
}

ProxyChoice ChooseProxy(std::string_view host, std::uint16_t /*port*/,
                        const ProxySettings& settings) {
    const std::optional<std::string>& noProxy =
        settings.noProxyOption ? settings.noProxyOption
                               : (settings.no_proxy ? settings.no_proxy : settings.NO_PROXY);
    // Tested before any proxy value is parsed, so an unusable proxy setting raises no error for a
    // server reached directly.
    if (noProxy && NoProxyMatches(host, *noProxy)) {
        return {};
    }
    std::string_view source;
    std::string_view url;
    // The order of the array is the precedence. The first value that is set ends the search even
    // when it is empty, so `source`, not `url`, tells below whether one was found.
    for (const auto& [name, value] :
         std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4>{
             {{"--proxy", &settings.proxyOption},
              {"http_proxy", &settings.http_proxy},
              {"all_proxy", &settings.all_proxy},
              {"ALL_PROXY", &settings.ALL_PROXY}}}) {
        if (*value) {
            source = name;
            url = **value;
            break;
        }
    }
    if (source.empty()) {
        if (settings.systemProxy.empty() || SystemBypassMatches(host, settings.systemBypass)) {
            return {};
        }
        source = "the system proxy setting";
        url = SystemHttpProxy(settings.systemProxy);
    }
    if (Trim(url).empty()) {
        return {}; // set but empty: no proxy, as asked
    }
    ParsedProxy parsed = ParseProxyUrl(Trim(url));
    if (!parsed.proxy) {
        return {{},
                std::string(source) + " does not name a usable proxy: " + parsed.reason +
                    " (write http://[user:password@]host[:port])."};
    }
    return {std::move(parsed.proxy), {}};
}

// Leaves proxyOption and noProxyOption unset: they come from the command line, and ChooseProxy
// prefers them once they are filled in.
ProxySettings ProxySettingsFromEnvironment() {
    ProxySettings settings;
    settings.http_proxy = Variable("http_proxy");
    settings.all_proxy = Variable("all_proxy");
    settings.ALL_PROXY = Variable("ALL_PROXY");
    settings.no_proxy = Variable("no_proxy");
    settings.NO_PROXY = Variable("NO_PROXY");
    const auto system = platform::SystemProxy();
    settings.systemProxy = system.proxy;
    settings.systemBypass = system.bypass;
    return settings;
}

} // namespace trelvo

#pragma once
// Which HTTP proxy, if any, a request to a server goes through: the rules of
// the common command-line HTTP client, in one place for every front end.
//
// - A --proxy value wins; an empty one means no proxy at all.
// - Else http_proxy, else all_proxy, else ALL_PROXY. The upper-case
//   HTTP_PROXY is never read: a web server hands a client's "Proxy:" header
//   to CGI programs as HTTP_PROXY, so a request could choose the proxy.
//   A variable that is set but empty means no proxy, and ends the search.
// - Else, on Windows, the user's system proxy, unless its bypass list
//   (";"-separated, "*" wildcards, "<local>" for names without a dot) names
//   the server.
// - --noproxy, else no_proxy, else NO_PROXY, lists the servers reached
//   directly whatever the proxy: "*" alone for every server; otherwise
//   comma-separated host names, each matching itself and every name under it
//   (a leading dot is the same), and IP addresses, matched exactly.
// - A proxy URL is [http://][user[:password]@]host[:port][/...], the port
//   1080 when none is given; the login, percent-decoded, goes as
//   Proxy-Authorization: Basic.

#include "upload/UploadHost.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::uint16_t DefaultProxyPort = 1080;

// Every setting that counts, as found: nullopt for an unset variable or option.
struct ProxySettings {
    std::optional<std::string> proxyOption;   // --proxy
    std::optional<std::string> noProxyOption; // --noproxy
    std::optional<std::string> http_proxy;
    std::optional<std::string> all_proxy;
    std::optional<std::string> ALL_PROXY;
    std::optional<std::string> no_proxy;
    std::optional<std::string> NO_PROXY;
    std::string systemProxy;  // Windows: "host:port" or "http=host:port;https=..."
    std::string systemBypass; // Windows: the bypass list
};

struct ProxyChoice {
    std::optional<ProxyEndpoint> proxy; // none: straight to the server
    // Set when the setting that counts names no usable proxy; it names the
    // setting but never repeats its value, which may hold a password.
    std::string error;
};

ProxyChoice ChooseProxy(std::string_view host, std::uint16_t port, const ProxySettings& settings);

// Whether a no_proxy list names `host`.
bool NoProxyMatches(std::string_view host, std::string_view list);

// The environment's variables now, and on Windows the user's system proxy.
ProxySettings ProxySettingsFromEnvironment();

} // namespace trelvo

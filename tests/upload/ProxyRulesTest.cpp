/*
 * Checks, row by row, which proxy ChooseProxy picks for a host from the command-line options, the
 * environment variables and the system settings. Each row builds its ProxySettings with Env and
 * With, and one parameterized test compares the choice with the row's expected name, login or
 * refusal. Nothing touches the real environment or the network, so a new rule needs only a new
 * row.
 */
#include "upload/ProxyRules.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

// Rows fill these members by position, so a new member belongs at the end with a default. A
// refused row has to spell out the empty proxy and authorization to reach the last flag.
struct RuleCase {
    const char* name;
    // The host being uploaded to, which the bypass lists are matched against; it is not the
    // proxy's host.
    std::string host;
    ProxySettings settings;
    std::string proxy; // the chosen proxy's name, "" for none
    // The whole credentials value, scheme word included. Left empty, it also demands that a chosen
    // proxy carries no login.
    std::string authorization = {};
    bool refused = false; // the setting names no usable proxy
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase. Failures then show the row's name instead of the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

// An absent value means the variable is unset, an empty string that it is set to nothing, and the
// two differ: Env({}, "all:1") falls through to all:1, while Env("", "all:1") means no proxy at
// all.
ProxySettings Env(std::optional<std::string> http, std::optional<std::string> all = {},
                  std::optional<std::string> noProxy = {}) {
    ProxySettings settings;
    settings.http_proxy = std::move(http);
    settings.all_proxy = std::move(all);
    settings.no_proxy = std::move(noProxy);
    return settings;
}

// Works on its own copy, so rows can start from the shared Office without altering it for the
// others. The change is a plain function pointer, which only lambdas without captures convert to.
ProxySettings With(ProxySettings settings, void (*change)(ProxySettings&)) {
    change(settings);
    return settings;
}

class ProxyRulesTest : public testing::TestWithParam<RuleCase> {};

TEST_P(ProxyRulesTest, ChoosesTheProxyOrNone) {
    const auto& c = GetParam();
    const ProxyChoice choice = ChooseProxy(c.host, 80, c.settings);
    // A refusal must give a message and no proxy, so that a setting which cannot be used is not
    // mistaken for a direct connection.
    if (c.refused) {
        EXPECT_FALSE(choice.error.empty());
        EXPECT_FALSE(choice.proxy);
        // The value may hold a password: the message names the setting only.
        EXPECT_EQ(choice.error.find("secret"), std::string::npos) << choice.error;
        return;
    }
    // Going without a proxy is a valid choice, so the error must be empty here too.
    EXPECT_EQ(choice.error, "");
    EXPECT_EQ(choice.proxy ? choice.proxy->name : "", c.proxy);
    // With no proxy there is no login to compare.
    if (choice.proxy) {
        EXPECT_EQ(choice.proxy->authorization, c.authorization);
    }
}

const ProxySettings Office = Env("http://proxy.office:3128");

// Together the rows fix the order of precedence: the option, then http_proxy, all_proxy, ALL_PROXY
// and last the system proxy. An empty option or http_proxy ends the search with no proxy. The
// bypass list applies wherever the proxy came from: upload.test covers eu.upload.test but not
// myupload.test, as a suffix must begin at a dot. A login is percent-decoded before it is encoded,
// so a%3Ab and p%40w count as a:b and p@w. GoogleTest builds test names from the row names, which
// must therefore be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyRulesTest,
    testing::Values(
        RuleCase{"nothing_set", "upload.test", {}, ""},
        RuleCase{"http_proxy", "upload.test", Office, "proxy.office:3128"},
        RuleCase{"no_scheme_and_default_port", "upload.test", Env("proxy.office"),
                 "proxy.office:1080"},
        RuleCase{"path_after_the_host_is_ignored", "upload.test", Env("http://p:8/x"), "p:8"},
        RuleCase{"ipv6_proxy", "upload.test", Env("http://[::1]:3128"), "[::1]:3128"},
        RuleCase{"upper_case_HTTP_PROXY_is_never_read", "upload.test", {}, ""},
        RuleCase{"all_proxy_when_no_http_proxy", "upload.test", Env({}, "all:1"), "all:1"},
        RuleCase{"ALL_PROXY_last", "upload.test",
                 With({}, [](ProxySettings& s) { s.ALL_PROXY = "ALL:2"; }), "ALL:2"},
        RuleCase{"http_proxy_before_all_proxy", "upload.test", Env("http:1", "all:1"), "http:1"},
        RuleCase{"empty_http_proxy_means_none", "upload.test", Env("", "all:1"), ""},
        RuleCase{"login_goes_as_basic", "upload.test", Env("http://ann:pw@p:1"), "p:1",
                 "Basic YW5uOnB3"},
        RuleCase{"login_is_percent_decoded", "upload.test", Env("http://a%3Ab:p%40w@p:1"), "p:1",
                 "Basic YTpiOnBAdw=="},
        RuleCase{"user_without_password", "upload.test", Env("http://ann@p:1"), "p:1",
                 "Basic YW5uOg=="},
        RuleCase{"no_proxy_star", "upload.test", Env("p:1", {}, "*"), ""},
        RuleCase{"no_proxy_exact_name", "upload.test", Env("p:1", {}, "other, upload.test"), ""},
        RuleCase{"no_proxy_suffix", "eu.upload.test", Env("p:1", {}, "upload.test"), ""},
        RuleCase{"no_proxy_leading_dot", "eu.upload.test", Env("p:1", {}, ".upload.test"), ""},
        RuleCase{"no_proxy_is_not_a_substring", "myupload.test", Env("p:1", {}, "upload.test"),
                 "p:1"},
        RuleCase{"no_proxy_case", "UPLOAD.test", Env("p:1", {}, "upload.TEST"), ""},
        RuleCase{"no_proxy_address", "127.0.0.1", Env("p:1", {}, "127.0.0.1"), ""},
        RuleCase{"no_proxy_address_is_not_a_suffix", "10.0.0.1", Env("p:1", {}, "0.0.1"), "p:1"},
        RuleCase{"no_proxy_ipv6_in_brackets", "::1", Env("p:1", {}, "[::1]"), ""},
        RuleCase{"NO_PROXY_when_no_no_proxy", "upload.test",
                 With(Env("p:1"), [](ProxySettings& s) { s.NO_PROXY = "upload.test"; }), ""},
        RuleCase{
            "no_proxy_before_NO_PROXY", "upload.test",
            With(Env("p:1", {}, "other"), [](ProxySettings& s) { s.NO_PROXY = "upload.test"; }),
            "p:1"},
        RuleCase{"option_proxy_wins", "upload.test",
                 With(Office, [](ProxySettings& s) { s.proxyOption = "opt:9"; }), "opt:9"},
        RuleCase{"option_empty_proxy_means_none", "upload.test",
                 With(Office, [](ProxySettings& s) { s.proxyOption = ""; }), ""},
        RuleCase{"option_noproxy_wins", "upload.test",
                 With(Env("p:1", {}, "upload.test"),
                      [](ProxySettings& s) { s.noProxyOption = "other"; }),
                 "p:1"},
        RuleCase{"no_proxy_applies_to_the_option", "upload.test",
                 With(Env({}, {}, "upload.test"), [](ProxySettings& s) { s.proxyOption = "o:1"; }),
                 ""},
        RuleCase{"system_proxy", "upload.test",
                 With({}, [](ProxySettings& s) { s.systemProxy = "sys:8080"; }), "sys:8080"},
        RuleCase{"system_proxy_per_scheme", "upload.test",
                 With({}, [](ProxySettings& s) { s.systemProxy = "https=s:1;http=h:2"; }), "h:2"},
        RuleCase{"system_proxy_for_other_schemes_only", "upload.test",
                 With({}, [](ProxySettings& s) { s.systemProxy = "https=s:1"; }), ""},
        RuleCase{"system_bypass_wildcard", "eu.upload.test",
                 With({},
                      [](ProxySettings& s) {
                          s.systemProxy = "sys:1";
                          // Semicolons separate the patterns and a star matches any run of
                          // characters, so eu.upload.test is caught by the first one and goes
                          // direct.
                          s.systemBypass = "*.upload.test;10.*";
                      }),
                 ""},
        RuleCase{"system_bypass_local", "intranet",
                 With({},
                      [](ProxySettings& s) {
                          s.systemProxy = "sys:1";
                          // This entry stands for host names without a dot, and intranet has none.
                          s.systemBypass = "<local>";
                      }),
                 ""},
        RuleCase{"system_bypass_local_not_for_dotted", "upload.test",
                 With({},
                      [](ProxySettings& s) {
                          s.systemProxy = "sys:1";
                          // The same entry leaves upload.test to the proxy, because its name has a
                          // dot.
                          s.systemBypass = "<local>";
                      }),
                 "sys:1"},
        RuleCase{"environment_before_system", "upload.test",
                 With(Office, [](ProxySettings& s) { s.systemProxy = "sys:1"; }),
                 "proxy.office:3128"},
        RuleCase{"no_proxy_applies_to_the_system_proxy", "upload.test",
                 With(Env({}, {}, "upload.test"), [](ProxySettings& s) { s.systemProxy = "s:1"; }),
                 ""},
        RuleCase{"socks_refused", "upload.test", Env("socks5://u:secret@p:1"), "", "", true},
        RuleCase{"https_proxy_refused", "upload.test", Env("https://p:1"), "", "", true},
        RuleCase{"bad_port_refused", "upload.test", Env("http://u:secret@p:99999"), "", "", true},
        RuleCase{"no_host_refused", "upload.test", Env("http://u:secret@:8"), "", "", true},
        RuleCase{"control_character_refused", "upload.test", Env("http://p\r\nX: 1:8"), "", "",
                 true}),
    [](const testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace trelvo

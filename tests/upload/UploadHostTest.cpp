#include "upload/UploadHost.h"

#include "common/Text.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

struct SettingCase {
    const char* name;
    std::string value;
    bool usable;
    UploadEndpoint endpoint; // when usable
    std::string reason{};    // when refused: what the message must say is wrong
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadServerSettingTest : public testing::TestWithParam<SettingCase> {};

// A value that names no server is refused with a sentence naming it: falling
// back to the real service would send a tester's login there in clear.
TEST_P(UploadServerSettingTest, NamesAServerOrSaysWhyNot) {
    const auto& c = GetParam();
    const EndpointSetting setting = ParseUploadServerSetting(c.value);
    ASSERT_EQ(setting.usable(), c.usable) << setting.error;
    if (c.usable) {
        EXPECT_EQ(setting.endpoint.host, c.endpoint.host);
        EXPECT_EQ(setting.endpoint.port, c.endpoint.port);
        EXPECT_EQ(setting.endpoint.authority, c.endpoint.authority);
    } else {
        // The front ends put only the setting's name before this sentence.
        const std::string quoted = "\"" + Printable(c.value) + "\"";
        EXPECT_TRUE(setting.error.starts_with(quoted + " is not a usable upload server: "))
            << setting.error;
        EXPECT_EQ(setting.error.find(quoted, 1), std::string::npos) << setting.error;
        EXPECT_NE(setting.error.find(c.reason), std::string::npos) << setting.error;
        EXPECT_EQ(setting.error.find_first_of("\r\n"), std::string::npos) << setting.error;
        EXPECT_EQ(setting.error.find(". "), std::string::npos) << setting.error;
        EXPECT_TRUE(setting.endpoint.host.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, UploadServerSettingTest,
    testing::Values(
        SettingCase{"empty_is_the_service",
                    "",
                    true,
                    {std::string(UploadHost), 80, std::string(UploadHost)}},
        SettingCase{"host_and_port", "127.0.0.1:8080", true, {"127.0.0.1", 8080, "127.0.0.1:8080"}},
        SettingCase{"port_80_leaves_the_host_alone",
                    "staging.example:80",
                    true,
                    {"staging.example", 80, "staging.example"}},
        SettingCase{"highest_port", "h:65535", true, {"h", 65535, "h:65535"}},
        SettingCase{"no_port", "127.0.0.1", false, {}},
        SettingCase{"empty_port", "127.0.0.1:", false, {}},
        SettingCase{"port_zero", "127.0.0.1:0", false, {}},
        SettingCase{"port_too_high", "127.0.0.1:65536", false, {}},
        SettingCase{"port_far_too_high", "h:99999999999999999999", false, {}},
        SettingCase{"trailing_text", "127.0.0.1:8080/upload", false, {}},
        SettingCase{"trailing_space", "127.0.0.1:8080 ", false, {}},
        SettingCase{"signed_port", "127.0.0.1:-80", false, {}},
        SettingCase{"no_host", ":8080", false, {}},
        SettingCase{"space_in_host", "bad host:8080", false, {}},
        SettingCase{"line_end_in_host", "h\r\nX-Evil: 1:8080", false, {}},
        SettingCase{"control_in_host", "h\tx:8080", false, {}, "control character"},
        SettingCase{"ipv6_in_brackets", "[::1]:8080", true, {"::1", 8080, "[::1]:8080"}},
        SettingCase{
            "ipv6_on_port_80", "[2001:db8::1]:80", true, {"2001:db8::1", 80, "[2001:db8::1]"}},
        SettingCase{"bare_ipv6_refused", "2001:db8::1", false, {}},
        SettingCase{"bare_ipv6_with_port_refused", "::1:8080", false, {}},
        SettingCase{"ipv6_without_port", "[::1]", false, {}},
        SettingCase{"ipv6_unclosed", "[::1:8080", false, {}},
        SettingCase{"ipv6_zone_refused", "[fe80::1%eth0]:80", false, {}},
        SettingCase{"name_in_brackets_refused", "[host]:80", false, {}},
        // The address trelvo-standin prints and a browser shows.
        SettingCase{
            "http_url", "http://127.0.0.1:8080", true, {"127.0.0.1", 8080, "127.0.0.1:8080"}},
        SettingCase{"http_url_with_slash",
                    "http://127.0.0.1:8080/",
                    true,
                    {"127.0.0.1", 8080, "127.0.0.1:8080"}},
        SettingCase{"http_url_any_case", "HTTP://h:80/", true, {"h", 80, "h"}},
        SettingCase{"http_url_ipv6", "http://[::1]:8080/", true, {"::1", 8080, "[::1]:8080"}},
        SettingCase{"http_url_without_port", "http://127.0.0.1/", false, {}, "it has no port"},
        SettingCase{"http_url_without_host", "http://:8080/", false, {}, "it has no host name"},
        SettingCase{"http_url_alone", "http://", false, {}, "it has no port"},
        SettingCase{"http_url_slash_alone", "http:///", false, {}, "it has no port"},
        SettingCase{"https_refused", "https://h:443/", false, {}, "only an http:// address"},
        SettingCase{"ftp_refused", "ftp://h:21", false, {}, "only an http:// address"},
        SettingCase{"path_refused", "http://h:8080/upload", false, {}, "a path"},
        SettingCase{"path_after_slash_refused", "http://h:8080//", false, {}, "a path"},
        SettingCase{"query_refused", "http://h:8080/?a=1", false, {}, "a query"},
        SettingCase{"query_without_slash_refused", "http://h:8080?a=1", false, {}, "a query"},
        SettingCase{"fragment_refused", "http://h:8080/#top", false, {}, "a fragment"},
        SettingCase{"user_refused", "http://ann@h:8080/", false, {}, "a user part"},
        SettingCase{"user_and_password_refused", "http://ann:pw@h:8080", false, {}, "a user part"},
        SettingCase{"user_without_scheme_refused", "ann@h:8080", false, {}, "a user part"},
        SettingCase{"slash_without_scheme", "h:8080/", false, {}, "text after its port"}),
    [](const testing::TestParamInfo<SettingCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace trelvo

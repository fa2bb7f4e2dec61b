/*
 * Checks how the text of the upload server setting becomes an endpoint or is refused. A table of
 * cases drives one parameterised test, and the usable flag of a case decides whether the parsed
 * endpoint or the error text is compared. Host, port and authority are compared separately because
 * they differ: the authority keeps IPv6 brackets and leaves out port 80.
 */
#include "upload/UploadHost.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

struct SettingCase {
    const char* name;
    std::string value;
    bool usable;
    UploadEndpoint endpoint; // when usable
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
    // A mismatch ends the test here, as the checks below would read the wrong half of the result.
    ASSERT_EQ(setting.usable(), c.usable) << setting.error;
    if (c.usable) {
        EXPECT_EQ(setting.endpoint.host, c.endpoint.host);
        EXPECT_EQ(setting.endpoint.port, c.endpoint.port);
        EXPECT_EQ(setting.endpoint.authority, c.endpoint.authority);
    } else {
        // The quotes are part of the search, so the value must be repeated whole, even a trailing
        // space or CR LF.
        EXPECT_NE(setting.error.find("\"" + c.value + "\""), std::string::npos) << setting.error;
        EXPECT_TRUE(setting.endpoint.host.empty());
    }
}

// Ports run from 1 to 65535, so 0 and 65536 are refused. [::1]:8080 gives the host ::1 but the
// authority [::1]:8080. The case names become test names, so they must be unique and hold only
// letters, digits and underscores.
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
        SettingCase{"ipv6_in_brackets", "[::1]:8080", true, {"::1", 8080, "[::1]:8080"}},
        SettingCase{
            "ipv6_on_port_80", "[2001:db8::1]:80", true, {"2001:db8::1", 80, "[2001:db8::1]"}},
        SettingCase{"bare_ipv6_refused", "2001:db8::1", false, {}},
        SettingCase{"bare_ipv6_with_port_refused", "::1:8080", false, {}},
        SettingCase{"ipv6_without_port", "[::1]", false, {}},
        SettingCase{"ipv6_unclosed", "[::1:8080", false, {}},
        SettingCase{"ipv6_zone_refused", "[fe80::1%eth0]:80", false, {}},
        SettingCase{"name_in_brackets_refused", "[host]:80", false, {}}),
    [](const testing::TestParamInfo<SettingCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace trelvo

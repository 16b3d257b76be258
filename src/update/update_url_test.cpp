#include "update/update_url.h"

#include "support/expect_error.h"
#include "update/update_errors.h"

#include <gtest/gtest.h>

namespace fotaro::update {
namespace {

using testing::error_message;

const std::set<std::string> HOSTS = {"updates.example.com", " CDN.Example.NET. ", "", "  ", "::1", "[2001:db8::1]"};

std::string refusal(std::string_view url) {
    return error_message<URLValidationError>([&] { validate_update_url(url, HOSTS); });
}

TEST(UpdateUrl, AcceptsApprovedHttpsUrlsAndNormalisesThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://updates.example.com/full.exe", "https://updates.example.com/full.exe"},
        {"HTTPS://UPDATES.Example.COM./a/B.exe", "https://updates.example.com/a/B.exe"},
        {"https://updates.example.com../x", "https://updates.example.com/x"},
        {"https://cdn.example.net", "https://cdn.example.net"},
        {"https://updates.example.com:8443/x", "https://updates.example.com:8443/x"},
        {"https://updates.example.com:00443/x", "https://updates.example.com:443/x"},
        {"https://updates.example.com:0/x", "https://updates.example.com:0/x"},
        {"https://updates.example.com:/x", "https://updates.example.com/x"},
        {"https://updates.example.com/x?v=1&b=%20#", "https://updates.example.com/x?v=1&b=%20"},
        {"https://updates.example.com/x?", "https://updates.example.com/x"},
        {"https://updates.example.com/a%2Fb//c/../d", "https://updates.example.com/a%2Fb//c/../d"},
        {"https://[::1]:9443/p", "https://[::1]:9443/p"},
        {"https://[::1]/p", "https://[::1]/p"},
    };
    for (const auto& [url, normalised] : cases) {
        std::string result;
        EXPECT_NO_THROW(result = validate_update_url(url, HOSTS)) << url;
        EXPECT_EQ(result, normalised) << url;
    }
}

TEST(UpdateUrl, RefusesWithTheFirstBrokenRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "update URL must be a non-empty string"},
        {"https://[::1/p", "invalid update URL: Invalid IPv6 URL"},
        {"https://[nonsense]/p", "invalid update URL: Invalid IPv6 URL"},
        {"https://[::1]x/p", "invalid update URL: Invalid IPv6 URL"},
        {"https://host]/p", "invalid update URL: Invalid IPv6 URL"},
        {"http://user@[::1/p", "invalid update URL: Invalid IPv6 URL"},  // authority before scheme
        {"https://updates.example.com:https/x",
         "invalid update URL: Port could not be cast to integer value as 'https'"},
        {"https://updates.example.com:-1/x", "invalid update URL: Port could not be cast to integer value as '-1'"},
        {"https://updates.example.com:65536/x", "invalid update URL: Port out of range 0-65535"},
        {"https://updates.example.com:99999999999999999999/x", "invalid update URL: Port out of range 0-65535"},
        {"http://updates.example.com/x", "update URL must use HTTPS"},
        {"ftp://updates.example.com/x", "update URL must use HTTPS"},
        {"updates.example.com/x", "update URL must use HTTPS"},
        {"//updates.example.com/x", "update URL must use HTTPS"},
        {"http://user:pw@updates.example.com/x#f", "update URL must use HTTPS"},
        {"https://user@updates.example.com/x", "update URL must not contain credentials"},
        {"https://user:secret@updates.example.com/x", "update URL must not contain credentials"},
        {"https://:secret@updates.example.com/x", "update URL must not contain credentials"},
        {"https://user@updates.example.com/x#frag", "update URL must not contain credentials"},
        {"https://updates.example.com/x#frag", "update URL must not contain a fragment"},
        {"https:///x", "update URL must contain a host"},
        {"https:updates.example.com/x", "update URL must contain a host"},
        {"https://:443/x", "update URL must contain a host"},
        {"https://evil.example.org/x", "update URL host is not approved"},
        {"https://updates.example.com.evil.org/x", "update URL host is not approved"},
        {"https://evil.org\\@updates.example.com/x", "update URL must not contain credentials"},
        {"https://.../x", "update URL host is not approved"},
        {"https://[2001:db8::1]/x", "update URL host is not approved"},  // entries are host names, not bracketed
    };
    for (const auto& [url, message] : cases) EXPECT_EQ(refusal(url), message) << url;
}

TEST(UpdateUrl, RefusesControlCharactersInPathAndQuery) {
    const std::string control = "invalid update URL: control characters are not allowed in the path or query";
    const std::string cases[] = {
        "https://updates.example.com/full.exe\r\nX-Injected: 1",
        "https://updates.example.com/a\nb",
        "https://updates.example.com/a\tb",
        "https://updates.example.com/a" + std::string(1, '\0') + ".exe",
        "https://updates.example.com/a\x01",
        "https://updates.example.com/a\x1f",
        "https://updates.example.com/a\x7f",
        "https://updates.example.com/x?v=1\r\n",
        "https://updates.example.com/x?v=" + std::string(1, '\0'),
        "https://updates.example.com/x?\t",
    };
    for (const auto& url : cases) EXPECT_EQ(refusal(url), control) << url;
    // Printable bytes, escapes and non-ASCII text stay as they are.
    EXPECT_EQ(validate_update_url("https://updates.example.com/a%0Ab?q=%00&r=\xe6\x96\xb0~", HOSTS),
              "https://updates.example.com/a%0Ab?q=%00&r=\xe6\x96\xb0~");
}

TEST(UpdateUrl, AnEmptyApprovedSetApprovesNothing) {
    EXPECT_EQ(error_message<URLValidationError>([] { validate_update_url("https://a.example/x", {}); }),
              "update URL host is not approved");
    EXPECT_EQ(error_message<URLValidationError>([] {
                  validate_update_url("https://a.example/x", {" ", ""});
              }),
              "update URL host is not approved");
}

}  // namespace
}  // namespace fotaro::update

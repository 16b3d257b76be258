#include "update/version.h"

#include "support/expect_error.h"
#include "update/update_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fotaro::update {
namespace {

using testing::error_message;

std::string version_error(std::string_view text) {
    return error_message<ManifestValidationError>([&] { validate_version(text, "version"); });
}

TEST(Version, AcceptsSemanticAndProjectReleaseForms) {
    const char* valid[] = {
        "3.5",
        "3.05",
        "3.17",
        "0.0",
        "0.00",
        "10.99",
        "1.0.0",
        "3.17.0",
        "1.2.3-0",
        "1.2.3-alpha",
        "1.2.3-alpha.1",
        "1.2.3-0.3.7",
        "1.2.3-x.7.z.92",
        "1.2.3--",
        "1.2.3-0a",
        "1.2-rc.1",
        "1.0.0+build.7",
        "1.0.0+001",
        "1.0.0-beta+exp.sha.5114f85",
        "1.0.0+21AF26D3----117B344092BD",
        "123456789012345678901.0.0",
    };
    for (const char* text : valid) EXPECT_EQ(validate_version(text, "version"), text);
}

TEST(Version, RefusesOtherForms) {
    const std::string matches_no_form = "version must be a valid semantic or project release version";
    const char* invalid[] = {
        "01.2.3", "3.050",    "3",          "3.",     ".3",         "1.02.3",    "1.2.03",  "3.5.",   "1.2.3.4",
        "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3+a+b", "1.2.3-ä", "v1.2.3", "1.2.3 ",
        " 1.2.3", "3.17\n",   "3.05-rc.1",  "3.05+b", "١.٢",        "-1.2",      "1.-2",
    };
    for (const char* text : invalid) EXPECT_EQ(version_error(text), matches_no_form) << text;
}

TEST(Version, ChecksBlankThenLength) {
    EXPECT_EQ(version_error(""), "version must be a non-empty string");
    EXPECT_EQ(version_error(" \t\u3000"), "version must be a non-empty string");
    std::string at_limit = "1.0.0+" + std::string(249, 'a');
    ASSERT_EQ(at_limit.size(), 255u);
    EXPECT_EQ(validate_version(at_limit, "version"), at_limit);
    EXPECT_EQ(version_error(at_limit + "a"), "version exceeds the maximum semantic version length");
    // Length counts characters, not bytes: 200 CJK characters are within it.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "版";
    EXPECT_EQ(version_error(wide), "version must be a valid semantic or project release version");
}

TEST(Version, SemanticVersioningPrecedenceChain) {
    const std::vector<std::string> ascending = {
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.1",
        "1.1.0",
        "2.0.0",
        "3.9",
        "3.17",
        "3.18.0-rc.1",
        "3.18",
        "10.0",
        "99999999999999999999.0",
        "100000000000000000000.0",
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(compare_versions(ascending[i], ascending[j]), i <=> j) << ascending[i] << " vs " << ascending[j];
            EXPECT_EQ(is_newer_version(ascending[i], ascending[j]), j > i) << ascending[i] << " -> " << ascending[j];
        }
    }
}

TEST(Version, EqualRanks) {
    const std::pair<const char*, const char*> equal[] = {
        {"3.17", "3.17.0"},
        {"3.05", "3.5"},
        {"3.05", "3.5.0"},
        {"1.0.0+build.7", "1.0.0"},
        {"1.0.0-rc.1+a", "1.0.0-rc.1+b"},
        {"3.10", "3.10.0"},
    };
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(compare_versions(a, b), std::strong_ordering::equal) << a << " vs " << b;
        EXPECT_FALSE(is_newer_version(a, b)) << a << " -> " << b;
        EXPECT_FALSE(is_newer_version(b, a)) << b << " -> " << a;
    }
}

TEST(Version, PrereleaseIdentifierRules) {
    EXPECT_TRUE(compare_versions("1.0.0-2", "1.0.0-10") < 0);     // numbers by value
    EXPECT_TRUE(compare_versions("1.0.0-999", "1.0.0-a") < 0);    // digits below letters
    EXPECT_TRUE(compare_versions("1.0.0-Z", "1.0.0-a") < 0);      // letters by character code
    EXPECT_TRUE(compare_versions("1.0.0-a-b", "1.0.0-a.b") > 0);  // "a" is a prefix of "a-b"
    EXPECT_TRUE(compare_versions("1.0.0-alpha", "1.0.0-alpha.0") < 0);
}

TEST(Version, IsNewerVersionNamesTheBadArgument) {
    EXPECT_TRUE(is_newer_version("3.17", "3.18"));
    EXPECT_FALSE(is_newer_version("3.17", "3.17.0"));
    EXPECT_FALSE(is_newer_version("3.17", "3.9"));
    EXPECT_EQ(error_message<ManifestValidationError>([] { is_newer_version("3", "3.18"); }),
              "current version must be a valid semantic or project release version");
    EXPECT_EQ(error_message<ManifestValidationError>([] { is_newer_version("3.17", ""); }),
              "remote version must be a non-empty string");
    EXPECT_EQ(error_message<ManifestValidationError>([] { is_newer_version("x", "y"); }),
              "current version must be a valid semantic or project release version");
}

}  // namespace
}  // namespace fotaro::update

#include "update/canonical_json.h"

#include "support/expect_error.h"
#include "update/update_errors.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>

namespace fotaro::update {
namespace {

using testing::error_message;

std::string canonical(std::string_view json_text) { return canonical_manifest_bytes(decode_manifest_json(json_text)); }

TEST(CanonicalJson, WritesNumbersByKindAndShortestForm) {
    struct Case {
        const char* source;
        const char* canonical;
    };
    const Case cases[] = {
        {"1.0", "1.0"},
        {"100", "100"},
        {"-7", "-7"},
        {"-0", "0"},
        {"123456789012345678901", "123456789012345678901"},
        {"-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"1e16", "1e+16"},
        {"1E16", "1e+16"},
        {"1e15", "1000000000000000.0"},
        {"9999999999999998.0", "9999999999999998.0"},
        {"1.5e20", "1.5e+20"},
        {"1e2", "100.0"},
        {"1e-05", "1e-05"},
        {"0.00001", "1e-05"},
        {"0.0001", "0.0001"},
        {"0.00012345", "0.00012345"},
        {"1.2345e-5", "1.2345e-05"},
        {"0.1", "0.1"},
        {"-0.0", "-0.0"},
        {"0.0", "0.0"},
        {"12345.678", "12345.678"},
        {"123456789012345678901.0", "1.2345678901234568e+20"},
        {"1e300", "1e+300"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"1e-400", "0.0"},
        {"-2.5E-7", "-2.5e-07"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical(c.source), c.canonical) << c.source;
}

TEST(CanonicalJson, EscapesOnlyQuoteBackslashAndControlCharacters) {
    EXPECT_EQ(canonical(R"("\"\\\/\b\f\n\r\t")"), R"("\"\\/\b\f\n\r\t")");
    EXPECT_EQ(canonical(R"("\u0000\u0001\u001f\u007f")"), std::string("\"\\u0000\\u0001\\u001f\x7f\""));
    EXPECT_EQ(canonical(R"("\u8bc1\u4ef6\u7167 é \ud83d\ude00")"), "\"证件照 é \xf0\x9f\x98\x80\"");
    EXPECT_EQ(canonical("\"证件照\""), "\"证件照\"");
    EXPECT_EQ(canonical(R"("<\u2028>")"), "\"<\xe2\x80\xa8>\"");
}

TEST(CanonicalJson, SortsMembersByCodePointWithoutWhiteSpace) {
    // U+FF5A sorts before U+1F600 by code point (in UTF-16 order it would not).
    EXPECT_EQ(canonical(R"({ "😀": 1, "ｚ": 2, "é": 3, "b": [1, {"y": null, "x": true}], "a": false, "Z": "" })"),
              R"({"Z":"","a":false,"b":[1,{"x":true,"y":null}],"é":3,"ｚ":2,"😀":1})");
    EXPECT_EQ(canonical(R"({"ab":1,"a":2,"":3})"), R"({"":3,"a":2,"ab":1})");
    EXPECT_EQ(canonical("[ ]"), "[]");
    EXPECT_EQ(canonical("{ }"), "{}");
}

TEST(CanonicalJson, LastOfRepeatedKeysCounts) {
    EXPECT_EQ(canonical(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
    // A document built in code may carry repeats too.
    ManifestJson built{
        ManifestJson::Object{{"k", ManifestJson{JsonInteger{"1"}}}, {"k", ManifestJson{JsonInteger{"2"}}}}};
    EXPECT_EQ(canonical_manifest_bytes(built), R"({"k":2})");
}

TEST(CanonicalJson, RefusesValuesJsonCannotHold) {
    const std::string prefix = "manifest cannot be encoded as canonical JSON: ";
    auto message_for = [](const ManifestJson& value) {
        return error_message<ManifestValidationError>([&] { canonical_manifest_bytes(value); });
    };
    EXPECT_EQ(message_for(decode_manifest_json("[1e400]")),
              prefix + "Out of range float values are not JSON compliant");
    EXPECT_EQ(message_for(ManifestJson{std::nan("")}), prefix + "Out of range float values are not JSON compliant");
    EXPECT_EQ(message_for(ManifestJson{ManifestJson::Object{{"x", ManifestJson{-INFINITY}}}}),
              prefix + "Out of range float values are not JSON compliant");
    EXPECT_EQ(message_for(ManifestJson{std::string("\xff")}), prefix + "text is not valid UTF-8");
    EXPECT_EQ(message_for(ManifestJson{JsonInteger{"01"}}), prefix + "malformed integer 01");
}

TEST(CanonicalJson, IsStableWhenReadBack) {
    std::string text =
        R"({"version":"3.18","notes":"新版\n\"说明\"","n":[1.0,1e16,100,1e-05,123456789012345678901,-0.0]})";
    std::string once = canonical(text);
    EXPECT_EQ(canonical(once), once);
}

// Every finite double must read back to itself, with the fixed/exponent choice
// made by the decimal exponent.
TEST(CanonicalJson, DoubleTextRoundTripsAndChoosesFormByExponent) {
    std::mt19937_64 bits(20240601);
    for (int i = 0; i < 20000; ++i) {
        double value = std::bit_cast<double>(bits());
        if (!std::isfinite(value)) continue;
        std::string text = canonical_double_text(value);
        double back = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(error, std::errc()) << text;
        ASSERT_EQ(end, text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
        double magnitude = std::fabs(value);
        bool exponent_form = text.find('e') != std::string::npos;
        if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
            ASSERT_TRUE(exponent_form) << text;
        } else {
            ASSERT_FALSE(exponent_form) << text;
            ASSERT_NE(text.find('.'), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace fotaro::update

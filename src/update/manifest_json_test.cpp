#include "update/manifest_json.h"

#include "support/expect_error.h"
#include "update/update_errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace fotaro::update {
namespace {

using testing::error_message;

TEST(ManifestJson, KeepsIntegersExactlyAndTellsThemFromOtherNumbers) {
    ManifestJson value =
        decode_manifest_json(R"([123456789012345678901, -98765432109876543210987, 0, -0, 7, 1.0, 1e2, -0.5])");
    const auto& items = *value.get_if<ManifestJson::Array>();
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].get_if<JsonInteger>()->digits, "123456789012345678901");
    EXPECT_EQ(items[1].get_if<JsonInteger>()->digits, "-98765432109876543210987");
    EXPECT_EQ(items[2].get_if<JsonInteger>()->digits, "0");
    EXPECT_EQ(items[3].get_if<JsonInteger>()->digits, "0");
    EXPECT_EQ(items[4].get_if<JsonInteger>()->digits, "7");
    EXPECT_EQ(*items[5].get_if<double>(), 1.0);
    EXPECT_EQ(*items[6].get_if<double>(), 100.0);
    EXPECT_EQ(*items[7].get_if<double>(), -0.5);
}

TEST(ManifestJson, NumbersBeyondDoubleRangeBecomeInfinityOrZero) {
    ManifestJson value =
        decode_manifest_json("[1e400, -1e400, 1e-400, -1e-400, 0.0000001e-320, 3e-324, 1.7976931348623157e308]");
    const auto& items = *value.get_if<ManifestJson::Array>();
    EXPECT_EQ(*items[0].get_if<double>(), INFINITY);
    EXPECT_EQ(*items[1].get_if<double>(), -INFINITY);
    EXPECT_EQ(*items[2].get_if<double>(), 0.0);
    EXPECT_TRUE(std::signbit(*items[3].get_if<double>()));
    EXPECT_EQ(*items[4].get_if<double>(), 0.0);
    EXPECT_EQ(*items[5].get_if<double>(), 4.9406564584124654e-324);  // the smallest subnormal
    EXPECT_EQ(*items[6].get_if<double>(), 1.7976931348623157e308);
}

TEST(ManifestJson, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    ManifestJson value = decode_manifest_json(R"({"b": 1, "a": 2, "b": 3})");
    const auto& members = *value.get_if<ManifestJson::Object>();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[0].value.get_if<JsonInteger>()->digits, "3");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(value.find("b")->get_if<JsonInteger>()->digits, "3");
    EXPECT_EQ(value.find("c"), nullptr);
}

TEST(ManifestJson, DecodesEscapesAndUtf8) {
    ManifestJson value =
        decode_manifest_json(R"(["\"\\\/\b\f\n\r\t", "\u8bc1\u4ef6", "\ud83d\ude00", "证件照", "\u0000"])");
    const auto& items = *value.get_if<ManifestJson::Array>();
    EXPECT_EQ(*items[0].get_if<std::string>(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(*items[1].get_if<std::string>(), "证件");
    EXPECT_EQ(*items[2].get_if<std::string>(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(*items[3].get_if<std::string>(), "证件照");
    EXPECT_EQ(*items[4].get_if<std::string>(), std::string(1, '\0'));
}

TEST(ManifestJson, LiteralsAndWhiteSpace) {
    ManifestJson value = decode_manifest_json(" \t\r\n{ \"t\" : true , \"f\":false,\"n\":null,\"e\":{},\"a\":[ ]}\n");
    EXPECT_EQ(*value.find("t")->get_if<bool>(), true);
    EXPECT_EQ(*value.find("f")->get_if<bool>(), false);
    EXPECT_NE(value.find("n")->get_if<std::nullptr_t>(), nullptr);
    EXPECT_TRUE(value.find("e")->get_if<ManifestJson::Object>()->empty());
    EXPECT_TRUE(value.find("a")->get_if<ManifestJson::Array>()->empty());
}

TEST(ManifestJson, RejectsWhatIsNotStrictJson) {
    const std::string cases[] = {
        "",
        "{",
        "[1,]",
        R"({"a":1,})",
        R"({a:1})",
        "01",
        "1.",
        ".5",
        "1e",
        "+1",
        "-",
        "NaN",
        "Infinity",
        "-Infinity",
        "tru",
        "nul",
        "[1] 2",
        "'text'",
        "\"tab\there\"",
        "\"\\x41\"",
        "\"\\u12G4\"",
        "\"\\ud800\"",
        "\"\\ud800\\u0041\"",
        "\"\\udc00\"",
        "\"unterminated",
        "\"\xff\"",
        "\"\xc0\xaf\"",          // overlong "/"
        "\"\xed\xa0\x80\"",      // encoded surrogate
        "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
        "\xef\xbb\xbf{}",        // byte-order mark
        "\x0c{}",                // form feed is no JSON white space
        std::string("[1,\0]", 5),
    };
    for (const auto& text : cases) {
        std::string message = error_message<ManifestValidationError>([&] { decode_manifest_json(text); });
        EXPECT_EQ(message.rfind("manifest is not valid JSON: ", 0), 0u) << text << " -> " << message;
    }
}

TEST(ManifestJson, LimitsNestingDepth) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(decode_manifest_json(nested(64)));
    EXPECT_EQ(error_message<ManifestValidationError>([&] { decode_manifest_json(nested(65)); }),
              "manifest is not valid JSON: nesting too deep at offset 64");
    EXPECT_EQ(error_message<ManifestValidationError>([&] { decode_manifest_json(nested(100000)); }),
              "manifest is not valid JSON: nesting too deep at offset 64");
}

TEST(ManifestJson, Utf8Validation) {
    EXPECT_TRUE(detail::is_valid_utf8("a\xc3\xa9\xe8\xaf\x81\xf0\x9f\x98\x80"));
    EXPECT_FALSE(detail::is_valid_utf8("\xc3"));
    EXPECT_FALSE(detail::is_valid_utf8("\x80"));
    EXPECT_FALSE(detail::is_valid_utf8("\xe0\x80\x80"));
    EXPECT_EQ(detail::utf8_sequence_length("\xf0\x9f\x98\x80z"), 4u);
    EXPECT_EQ(detail::utf8_sequence_length(""), 0u);
}

}  // namespace
}  // namespace fotaro::update

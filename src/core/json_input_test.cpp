#include "core/json_input.h"

#include <gtest/gtest.h>

#include <string>

namespace fotaro {
namespace {

// depth levels of arrays around 1, or of objects {"k": ...} around 1.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    return text + "1" + std::string(depth, '}');
}

// {"k<count-1>": count-1, ..., "k0": 0}: document order is not sorted order.
std::string many_keys(int count) {
    std::string text = "{";
    for (int i = count - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "");
    return text + "}";
}

const char* status_name(JsonInputStatus status) {
    switch (status) {
        case JsonInputStatus::object:
            return "object";
        case JsonInputStatus::not_object:
            return "not_object";
        case JsonInputStatus::absent:
            return "absent";
        case JsonInputStatus::malformed:
            return "malformed";
    }
    return "?";
}

TEST(JsonInput, StatusOfEachKindOfText) {
    struct Case {
        std::string text;
        JsonInputStatus status;
        const char* what;
    } cases[] = {
        {"", JsonInputStatus::absent, "empty"},
        {" \r\n\t", JsonInputStatus::absent, "white space"},
        {"{not json", JsonInputStatus::malformed, "syntax error"},
        {"{\"a\": 1", JsonInputStatus::malformed, "cut short"},
        {"[1,]", JsonInputStatus::malformed, "trailing comma"},
        {"{} {}", JsonInputStatus::malformed, "two values"},
        {"1e999", JsonInputStatus::malformed, "number beyond a double"},
        {"\"\xff\"", JsonInputStatus::malformed, "invalid UTF-8"},
        {nested_arrays(65), JsonInputStatus::malformed, "65 arrays deep"},
        {nested_objects(65), JsonInputStatus::malformed, "65 objects deep"},
        {std::string(100000, '['), JsonInputStatus::malformed, "100 000 arrays deep, never closed"},
        {nested_arrays(100000), JsonInputStatus::malformed, "100 000 arrays deep"},
        {nested_objects(100000), JsonInputStatus::malformed, "100 000 objects deep"},
        {"[1, 2]", JsonInputStatus::not_object, "array"},
        {" 3 ", JsonInputStatus::not_object, "number"},
        {"null", JsonInputStatus::not_object, "null"},
        {"\"text\"", JsonInputStatus::not_object, "string"},
        {nested_arrays(64), JsonInputStatus::not_object, "64 arrays deep"},
        {"{}", JsonInputStatus::object, "empty object"},
        {nested_objects(64), JsonInputStatus::object, "64 objects deep"},
        {"[" + nested_objects(63) + "]", JsonInputStatus::not_object, "64 levels, mixed"},
    };
    for (const auto& c : cases) {
        JsonInput<json> sorted = read_json_input<json>(c.text);
        JsonInput<ordered_json> ordered = read_json_input<ordered_json>(c.text);
        EXPECT_STREQ(status_name(sorted.status), status_name(c.status)) << c.what;
        EXPECT_STREQ(status_name(ordered.status), status_name(c.status)) << c.what;
        EXPECT_EQ(sorted.well_formed(), !sorted.value.is_null() || c.text == "null") << c.what;
        EXPECT_EQ(sorted.problem.empty(), sorted.well_formed()) << c.what << ": " << sorted.problem;
        EXPECT_EQ(sorted.value, json(ordered.value)) << c.what;
    }
    EXPECT_EQ(read_json_input<json>(nested_arrays(65)).problem, "nested deeper than 64 levels");
    std::string innermost;
    for (int i = 0; i < 64; ++i) innermost += "/k";
    EXPECT_EQ(read_json_input<ordered_json>(nested_objects(64)).value.at(ordered_json::json_pointer(innermost)), 1);
}

TEST(JsonInput, KeepsDocumentOrderAndTheLastOfRepeatedKeys) {
    const std::string text = R"({"b": 1, "a": {"z": 1, "y": 2}, "b": 3, "c": [{"q": 1, "p": 2, "q": 4}]})";
    ordered_json ordered = read_json_input<ordered_json>(text).value;
    EXPECT_EQ(ordered.dump(), R"({"b":3,"a":{"z":1,"y":2},"c":[{"q":4,"p":2}]})");
    json sorted = read_json_input<json>(text).value;
    EXPECT_EQ(sorted.dump(), R"({"a":{"y":2,"z":1},"b":3,"c":[{"p":2,"q":4}]})");
    // The same as nlohmann's own parser, which keeps the last value too.
    EXPECT_EQ(ordered, ordered_json::parse(text));
    EXPECT_EQ(sorted, json::parse(text));
}

TEST(JsonInput, ReadsValuesOfEveryType) {
    const std::string text = R"({"n": null, "t": true, "f": false, "i": -12, "u": 18446744073709551615, "d": 0.5,)"
                             R"( "s": "\u4e2d\n", "e": []})";
    for (const json& value : {read_json_input<json>(text).value, json(read_json_input<ordered_json>(text).value)}) {
        EXPECT_EQ(value, json::parse(text));
        EXPECT_TRUE(value["i"].is_number_integer());
        EXPECT_TRUE(value["u"].is_number_unsigned());
        EXPECT_TRUE(value["d"].is_number_float());
        EXPECT_EQ(value["s"], "中\n");
    }
}

TEST(JsonInput, ReadsManyKeysInDocumentOrder) {
    const int count = 100000;
    JsonInput<ordered_json> ordered = read_json_input<ordered_json>(many_keys(count));
    ASSERT_EQ(ordered.status, JsonInputStatus::object);
    ASSERT_EQ(ordered.value.size(), static_cast<std::size_t>(count));
    int expected = count - 1;
    for (const auto& member : ordered.value.items()) {
        ASSERT_EQ(member.key(), "k" + std::to_string(expected));
        ASSERT_EQ(member.value(), expected);
        --expected;
    }
    JsonInput<json> sorted = read_json_input<json>(many_keys(count));
    ASSERT_EQ(sorted.value.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(sorted.value.begin().key(), "k0");
    EXPECT_EQ(sorted.value["k54321"], 54321);
}

TEST(JsonInput, KeepsDigitsOfBigIntegersWhenAsked) {
    const char* text = R"([123456789012345678901234567890, -98765432109876543210, 1.5, 2e3, 7])";
    json plain = read_json_input<json>(text).value;
    EXPECT_TRUE(plain[0].is_number_float());
    json kept = read_json_input<json>(text, {.keep_big_integer_digits = true}).value;
    auto digits = [](const json& value) { return std::string(value.get_binary().begin(), value.get_binary().end()); };
    ASSERT_TRUE(kept[0].is_binary());
    EXPECT_EQ(digits(kept[0]), "123456789012345678901234567890");
    ASSERT_TRUE(kept[1].is_binary());
    EXPECT_EQ(digits(kept[1]), "-98765432109876543210");
    EXPECT_EQ(kept[2], 1.5);
    EXPECT_EQ(kept[3], 2000.0);
    EXPECT_EQ(kept[4], 7);
}

TEST(JsonInput, LenientObjectIsEmptyForAnythingButAnObject) {
    for (const std::string& text : {std::string(), std::string("{oops"), std::string("[1]"), std::string("\"x\""),
                                    nested_objects(65), nested_arrays(100000)}) {
        EXPECT_EQ(parse_json_object_leniently(text), json::object()) << text.substr(0, 20);
    }
    EXPECT_EQ(parse_json_object_leniently(R"({"a": [1]})"), json({{"a", {1}}}));
}

TEST(JsonInput, NestedWithinCountsArraysAndObjects) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    } cases[] = {
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"[[1], 2]", 1, false},
        {"[[1], 2]", 2, true},
        {R"({"a": {"b": []}})", 2, false},
        {R"({"a": {"b": []}})", 3, true},
        {nested_arrays(64), MAX_JSON_DEPTH, true},
        {nested_arrays(65), MAX_JSON_DEPTH, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nested_within(json::parse(c.text), c.limit), c.within) << c.text << " within " << c.limit;
        EXPECT_EQ(nested_within(ordered_json::parse(c.text), c.limit), c.within) << c.text << " within " << c.limit;
    }
    // nlohmann's own parser builds (and destroys) deep values without recursion;
    // the check must not recurse either.
    EXPECT_FALSE(nested_within(ordered_json::parse(nested_objects(100000))));
}

}  // namespace
}  // namespace fotaro

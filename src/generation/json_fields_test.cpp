#include "generation/json_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace fotaro {
namespace {

// "name=value" for every pair in walk order.
std::string walked(const std::string& text) {
    const ordered_json value = ordered_json::parse(text);
    std::string result;
    for (const JsonField& field : detail::iter_json_fields(value)) {
        result += (result.empty() ? "" : " ") + *field.name + "=" + field.value->dump();
    }
    return result;
}

TEST(JsonFields, WalkGoesDepthFirstInDocumentOrder) {
    struct Case {
        const char* text;
        const char* pairs;
    } cases[] = {
        {R"({"z": 1, "a": 2})", "z=1 a=2"},
        {R"({"b": {"y": 1, "x": 2}, "a": 3})", R"(b={"y":1,"x":2} y=1 x=2 a=3)"},
        {R"([{"k": 1}, [{"j": 2}], 3])", "k=1 j=2"},
        {R"({"list": [{"u": "a"}, {"u": "b"}], "after": null})",
         R"(list=[{"u":"a"},{"u":"b"}] u="a" u="b" after=null)"},
        {R"({"empty": {}, "none": []})", "empty={} none=[]"},
        {R"("text")", ""},
        {"[]", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(walked(c.text), c.pairs) << c.text;
}

TEST(JsonFields, WalkReachesTheDeepestValueTheReaderAccepts) {
    std::string text;
    for (std::size_t i = 0; i < MAX_JSON_DEPTH; ++i) text += R"({"k":)";
    text += "7" + std::string(MAX_JSON_DEPTH, '}');
    JsonInput<ordered_json> input = read_json_input<ordered_json>(text);
    ASSERT_EQ(input.status, JsonInputStatus::object);
    const std::vector<JsonField> fields = detail::iter_json_fields(input.value);
    ASSERT_EQ(fields.size(), MAX_JSON_DEPTH);
    EXPECT_EQ(*fields.back().value, 7);
}

TEST(JsonFields, FindTakesTheFirstAcceptedPairBySearchName) {
    const ordered_json answer = ordered_json::parse(R"({"Task-Status": "", "data": {"task_status": "RUNNING"}})");
    const JsonField found =
        find_json_field(answer, {"taskstatus"}, [](const ordered_json& value) { return value != ""; });
    ASSERT_NE(found.value, nullptr);
    EXPECT_EQ(*found.name, "task_status");
    EXPECT_EQ(find_json_field(answer, {"state"}, [](const ordered_json&) { return true; }).value, nullptr);
}

TEST(JsonFields, SearchNamesTextsAndNumbers) {
    EXPECT_EQ(field_search_name("Current_Node-Name"), "currentnodename");
    EXPECT_EQ(field_search_name("进度_A"), "进度a");
    EXPECT_EQ(trim_blanks(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim_blanks("  "), "");

    struct TextCase {
        ordered_json value;
        const char* text;
    } texts[] = {
        {nullptr, ""}, {"中文 ", "中文 "}, {12, "12"},
        {0.5, "0.5"},  {true, "true"},     {ordered_json::parse(R"({"b":1,"a":[2]})"), R"({"b":1,"a":[2]})"},
    };
    for (const auto& c : texts) EXPECT_EQ(json_text(c.value), c.text) << c.value.dump();

    struct NumberCase {
        const char* text;
        std::optional<double> number;
    } numbers[] = {
        {"45", 45},
        {"+45", 45},
        {"-3.5", -3.5},
        {"1e2", 100},
        {"0.5", 0.5},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {" 12", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : numbers) EXPECT_EQ(read_decimal_number(c.text), c.number) << c.text;
}

}  // namespace
}  // namespace fotaro

#include "layout/layout_params.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace fotaro::layout {
namespace {

// The message of the InvalidValue that call throws, or "" when it returns.
template <class Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const InvalidValue& error) {
        return error.what();
    }
    return "";
}

struct Outcome {
    std::optional<int> value;
    std::string message;
};

// What a parser gives: its value, or the message it refuses with.
template <class Call>
Outcome outcome(Call call) {
    try {
        return {call(), ""};
    } catch (const InvalidValue& error) {
        return {std::nullopt, error.what()};
    }
}

TEST(LayoutParams, MillimetresToPixelsRoundHalvesToEven) {
    struct Case {
        double mm;
        int dpi, px;
    } cases[] = {{152, 300, 1795}, {102, 300, 1205}, {2, 300, 24}, {3, 300, 35},     {25, 300, 295}, {35, 300, 413},
                 {49, 300, 579},   {12.7, 1, 0},     {12.7, 3, 2}, {38.1, 600, 900}, {0, 300, 0},    {25.4, 72, 72}};
    for (const auto& c : cases) EXPECT_EQ(mm_to_px(c.mm, c.dpi), c.px) << c.mm << " mm at " << c.dpi;
    EXPECT_EQ(mm_to_px(25.4), 300);
}

TEST(LayoutParams, CountParserReadsWholeNumbersOnly) {
    struct Case {
        json value;
        std::optional<int> count;
        const char* message;
    } cases[] = {
        {nullptr, std::nullopt, ""},
        {"", std::nullopt, ""},
        {"auto", std::nullopt, ""},
        {3, 3, ""},
        {2.0, 2, ""},
        {"7", 7, ""},
        {" 20 ", 20, ""},
        {true, std::nullopt, "行数必须是整数"},
        {2.5, std::nullopt, "行数必须是整数"},
        {"2.0", std::nullopt, "行数必须是整数"},
        {"abc", std::nullopt, "行数必须是整数"},
        {json::array(), std::nullopt, "行数必须是整数"},
        {0, std::nullopt, "行数必须在 1 到 20 之间"},
        {21, std::nullopt, "行数必须在 1 到 20 之间"},
        {1e30, std::nullopt, "行数必须在 1 到 20 之间"},
        {"-1", std::nullopt, "行数必须在 1 到 20 之间"},
    };
    for (const auto& c : cases) {
        const Outcome got = outcome([&] { return parse_layout_count(c.value, "行数"); });
        EXPECT_EQ(got.message, c.message) << c.value;
        EXPECT_EQ(got.value, c.count) << c.value;
    }
}

TEST(LayoutParams, TotalCountTruncatesNumbersAndTakesBooleans) {
    struct Case {
        json value;
        std::optional<int> count;
        const char* message;
    } cases[] = {
        {nullptr, std::nullopt, ""},
        {"auto", std::nullopt, ""},
        {2.5, 2, ""},
        {true, 1, ""},
        {"12", 12, ""},
        {100, 100, ""},
        {false, std::nullopt, "拼版数量必须在 1 到 100 之间"},
        {101, std::nullopt, "拼版数量必须在 1 到 100 之间"},
        {0.5, std::nullopt, "拼版数量必须在 1 到 100 之间"},
        {"2.5", std::nullopt, "拼版数量必须是整数"},
        {json::object(), std::nullopt, "拼版数量必须是整数"},
    };
    for (const auto& c : cases) {
        const Outcome got = outcome([&] { return parse_layout_total_count(c.value); });
        EXPECT_EQ(got.message, c.message) << c.value;
        EXPECT_EQ(got.value, c.count) << c.value;
    }
}

TEST(LayoutParams, MixedCountsAreBothRequiredAndAlone) {
    const json both = {{"one_inch_count", 4}, {"two_inch_count", "2"}};
    const MixedCounts counts = parse_mixed_layout_counts(both, "mixed", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(counts.one_inch, 4);
    EXPECT_EQ(counts.two_inch, 2);
    EXPECT_FALSE(parse_mixed_layout_counts(both, "auto", 3, 1, 1).one_inch);
    struct Case {
        json data;
        std::optional<int> count, rows, cols;
        const char* message;
    } cases[] = {
        {both, 3, std::nullopt, std::nullopt, "混排请分别设置 1 寸和 2 寸数量"},
        {both, std::nullopt, 1, std::nullopt, "混排请分别设置 1 寸和 2 寸数量"},
        {both, std::nullopt, std::nullopt, 2, "混排请分别设置 1 寸和 2 寸数量"},
        {{{"one_inch_count", 4}}, std::nullopt, std::nullopt, std::nullopt, "混排需分别设置 1 寸和 2 寸数量"},
        {{{"two_inch_count", 4}, {"one_inch_count", "auto"}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "混排需分别设置 1 寸和 2 寸数量"},
        {{{"one_inch_count", 2.5}, {"two_inch_count", 1}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "1 寸数量必须是整数"},
        {{{"one_inch_count", 1}, {"two_inch_count", 30}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "2 寸数量必须在 1 到 20 之间"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { parse_mixed_layout_counts(c.data, "mixed", c.count, c.rows, c.cols); }), c.message)
            << c.data;
}

TEST(LayoutParams, ValidationChecksInOrder) {
    struct Case {
        double paper_w, paper_h;
        int dpi;
        json photo_w, photo_h;
        double gap;
        const char* message;
    } cases[] = {
        {49, 102, 10, 1, nullptr, 30, "纸张宽高必须在 50 到 500 毫米之间"},
        {152, 501, 300, nullptr, nullptr, 0, "纸张宽高必须在 50 到 500 毫米之间"},
        {152, 102, 71, 1, nullptr, 30, "DPI 必须在 72 到 600 之间"},
        {152, 102, 601, nullptr, nullptr, 0, "DPI 必须在 72 到 600 之间"},
        {152, 102, 300, 1, nullptr, 20.5, "照片间距必须在 0 到 20 毫米之间"},
        {152, 102, 300, nullptr, nullptr, -1, "照片间距必须在 0 到 20 毫米之间"},
        {152, 102, 300, 1, nullptr, 0, "必须同时提供照片宽度和高度"},
        {152, 102, 300, nullptr, 30, 0, "必须同时提供照片宽度和高度"},
        {152, 102, 300, 4.9, 30, 0, "照片宽高必须在 5 到 500 毫米之间"},
        {152, 102, 300, 25, "x", 0, "照片宽高必须在 5 到 500 毫米之间"},
        {std::nan(""), 102, 300, nullptr, nullptr, 0, "纸张宽高必须在 50 到 500 毫米之间"},
        {50, 500, 72, nullptr, nullptr, 20, ""},
        {152, 102, 600, "25", 35, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_layout_params(c.paper_w, c.paper_h, c.dpi, c.photo_w, c.photo_h, c.gap); }),
                  c.message)
            << c.paper_w << " " << c.dpi << " " << c.photo_w << " " << c.gap;
    const auto size = validate_layout_params(152, 102, 300, "25", 35, 0);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 25);
    EXPECT_EQ(size->height, 35);
    EXPECT_FALSE(validate_layout_params(152, 102, 300, nullptr, nullptr, 0));
}

TEST(LayoutParams, RequestValuesReadAsNumbers) {
    EXPECT_EQ(json_to_real("  152.5 ", "m"), 152.5);
    EXPECT_EQ(json_to_real(true, "m"), 1);
    EXPECT_EQ(refusal([] { json_to_real("abc", "纸张宽度必须是数字"); }), "纸张宽度必须是数字");
    EXPECT_EQ(refusal([] { json_to_real(nullptr, "m"); }), "m");
    EXPECT_EQ(json_to_integer(299.9, "m"), 299);
    EXPECT_EQ(json_to_integer("300", "m"), 300);
    EXPECT_EQ(refusal([] { json_to_integer("300.0", "m"); }), "m");
    for (const json& falsy : {json(false), json(0), json(""), json(nullptr), json::array(), json::object(), json(0.0)})
        EXPECT_FALSE(json_truth(falsy)) << falsy;
    for (const json& truthy : {json(true), json(2), json("0"), json({1}), json(0.5)}) EXPECT_TRUE(json_truth(truthy));
}

}  // namespace
}  // namespace fotaro::layout

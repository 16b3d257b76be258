#include "generation/progress_fields.h"

#include <gtest/gtest.h>

#include <limits>

namespace fotaro {
namespace {

TEST(ProgressFields, PercentCoercion) {
    const std::optional<int> none;
    struct Case {
        ordered_json value;
        std::optional<int> percent;
    } cases[] = {
        // numbers from 0 to 1 are fractions
        {0.5, 50},
        {1, 100},
        {0, 0},
        {0.004, 0},
        {0.455, 46},
        {true, 100},
        {false, 0},
        // larger numbers are percentages, clamped and rounded with halves to even
        {45, 45},
        {1.5, 2},
        {2.5, 2},
        {50.5, 50},
        {51.5, 52},
        {99.6, 100},
        {150, 100},
        {-3, 0},
        {-0.5, 0},
        {std::numeric_limits<double>::infinity(), 100},
        // text is read as a decimal number, without blanks
        {"45", 45},
        {" 45 ", 45},
        {"0.5", 50},
        {"1", 100},
        {"+7", 7},
        {"-3", 0},
        {"1e3", 100},
        // text with a percent sign is a percentage even at 1 or less
        {"45%", 45},
        {" 45 % ", 45},
        {"1%", 1},
        {"0.5%", 0},
        {"0.6%", 1},
        {"100%", 100},
        {"%%12", 12},
        {"150%", 100},
        // nothing
        {"abc", none},
        {"", none},
        {"  ", none},
        {"%", none},
        {"12abc", none},
        {"nan", none},
        {nullptr, none},
        {ordered_json::array({50}), none},
        {ordered_json::object({{"percent", 50}}), none},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::coerce_percent(c.value), c.percent) << c.value.dump();
}

TEST(ProgressFields, PercentSearchPrefersTopLevelMembersInTheirOrder) {
    const std::optional<int> none;
    struct Case {
        const char* answer;
        std::optional<int> percent;
    } cases[] = {
        {R"({"progress": 30, "percent": "45%"})", 45},
        {R"({"percent": "abc", "progress": 0.3})", 30},
        {R"({"data": {"percent": 70}, "process": 12})", 12},
        {R"({"data": {"percentage": 70}, "process": "running"})", 70},
        {R"({"data": {"current_progress": "64%"}})", 64},
        {R"({"data": [{"Percent": "x"}, {"PROGRESS": 0.25}]})", 25},
        {R"([{"percent": 10}])", 10},
        {R"({"status": "RUNNING"})", none},
        {R"({"data": {"percent": null}})", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::extract_real_percent(ordered_json::parse(c.answer)), c.percent) << c.answer;
}

TEST(ProgressFields, CurrentNodeSearch) {
    struct Case {
        const char* answer;
        const char* node;
    } cases[] = {
        {R"({"data": {"current_node": "  KSampler  "}})", "KSampler"},
        {R"({"nodeName": "", "node": "  ", "stage": "upscale"})", "upscale"},
        {R"({"node": {"id": 3}, "step": 12})", "12"},
        {R"({"Current-Node-Name": "VAE Decode"})", "VAE Decode"},
        {R"({"node": true, "nodes": "x"})", ""},
        {R"({"data": "RUNNING"})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::extract_current_node(ordered_json::parse(c.answer)), c.node) << c.answer;
}

TEST(ProgressFields, PickFirstPercentLooksAtTheTopLevelThenInData) {
    const std::optional<int> none;
    struct Case {
        const char* value;
        std::optional<int> percent;
    } cases[] = {
        {R"({"b": 20, "a": 10})", 10},           {R"({"a": "x", "b": 20})", 20},
        {R"({"data": {"a": 10}, "b": 20})", 20}, {R"({"data": {"b": 20, "a": 10}})", 10},
        {R"({"data": "a", "A": 10})", none},     {R"([{"a": 10}])", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::pick_first_percent(ordered_json::parse(c.value), {"a", "b"}), c.percent) << c.value;
    }
}

}  // namespace
}  // namespace fotaro

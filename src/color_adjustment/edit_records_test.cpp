#include "color_adjustment/edit_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace fotaro {
namespace {

template <typename Check>
std::string refusal(Check check) {
    try {
        check();
    } catch (const InvalidEditState& error) {
        return error.what();
    }
    return "(accepted)";
}

struct ValueCase {
    const char* what;
    JsonValue value;
    const char* message;
};

void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.what; }

class NonNumbers : public ::testing::TestWithParam<ValueCase> {};

TEST_P(NonNumbers, AreRefusedByTheFiniteNumberCheck) {
    EXPECT_EQ(refusal([] { detail::finite_number(GetParam().value, "gain"); }), GetParam().message) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Values, NonNumbers,
    ::testing::Values(ValueCase{"true", true, "gain must be a finite number"},
                      ValueCase{"false", false, "gain must be a finite number"},
                      ValueCase{"string", "1", "gain must be a finite number"},
                      ValueCase{"null", nullptr, "gain must be a finite number"},
                      ValueCase{"array", JsonValue::array({1}), "gain must be a finite number"},
                      ValueCase{"object", JsonValue::object(), "gain must be a finite number"},
                      ValueCase{"NaN", std::numeric_limits<double>::quiet_NaN(), "gain must be a finite number"},
                      ValueCase{"infinity", std::numeric_limits<double>::infinity(), "gain must be a finite number"},
                      ValueCase{"minus infinity", -std::numeric_limits<double>::infinity(),
                                "gain must be a finite number"}));

TEST(ValueChecks, NumbersOfEveryJsonKindAreDoubles) {
    EXPECT_EQ(detail::finite_number(JsonValue(3), "n"), 3.0);
    EXPECT_EQ(detail::finite_number(JsonValue(3u), "n"), 3.0);
    EXPECT_EQ(detail::finite_number(JsonValue(-0.25), "n"), -0.25);
}

TEST(ValueChecks, BoundsAreInclusive) {
    EXPECT_EQ(detail::bounded(JsonValue(0), "v", 0, 1), 0.0);
    EXPECT_EQ(detail::bounded(JsonValue(1), "v", 0, 1), 1.0);
    EXPECT_EQ(refusal([] { detail::bounded(JsonValue(1.000001), "v", 0, 1); }), "v is out of range");
    EXPECT_EQ(refusal([] { detail::bounded(JsonValue(-1e-9), "v", 0, 1); }), "v is out of range");
    EXPECT_EQ(refusal([] { detail::bounded(JsonValue(true), "v", 0, 1); }), "v must be a finite number");
}

TEST(ValueChecks, NormalizedPoint) {
    EXPECT_EQ(detail::normalized_point(JsonValue::array({0, 1}), "p"), (NormalizedPoint{0, 1}));
    for (const JsonValue& shape : {JsonValue::array({0.5}), JsonValue::array({0.1, 0.2, 0.3}),
                                   JsonValue{{"x", 0.1}, {"y", 0.2}}, JsonValue("ab"), JsonValue()}) {
        EXPECT_EQ(refusal([&] { detail::normalized_point(shape, "p"); }), "p must be a coordinate pair") << shape;
    }
    EXPECT_EQ(refusal([] { detail::normalized_point(JsonValue::array({1.5, 9}), "p"); }), "p.x is out of range");
    EXPECT_EQ(refusal([] { detail::normalized_point(JsonValue::array({0, -0.1}), "p"); }), "p.y is out of range");
    EXPECT_EQ(refusal([] {
                  detail::normalized_point(JsonValue::array({0, "a"}), "p");
              }),
              "p.y must be a finite number");
}

TEST(ValueChecks, ErrorsAreInvalidValues) { EXPECT_THROW(detail::finite_number(JsonValue("x"), "n"), InvalidValue); }

BrushStroke::Fields stroke_fields() {
    BrushStroke::Fields fields;
    fields.tool = "clone";
    fields.points = JsonValue::array({JsonValue::array({0.1, 0.2}), JsonValue::array({0.3, 0.4})});
    fields.size = 40;
    fields.feather = 0.3;
    fields.strength = 0.6;
    fields.source_point = JsonValue::array({0.5, 0.5});
    fields.color = "#ABCDEF";
    return fields;
}

TEST(BrushStroke, ChangedCopyIsValidatedAgain) {
    const BrushStroke original(stroke_fields());
    BrushStroke::Fields fields = original.fields();
    fields.size = 10;
    const BrushStroke scaled(fields);
    EXPECT_EQ(scaled.size(), 10.0);
    EXPECT_EQ(original.size(), 40.0);
    EXPECT_EQ(scaled.points(), original.points());
    EXPECT_EQ(scaled.source_point(), original.source_point());
    EXPECT_EQ(scaled.color(), "#abcdef");
    EXPECT_EQ(BrushStroke(original.fields()), original);

    fields.size = 0.001;
    EXPECT_EQ(refusal([&] { BrushStroke{fields}; }), "size is out of range");
}

TEST(BrushStroke, RequiredFieldsLeftNullFailTheirChecks) {
    BrushStroke::Fields fields;
    EXPECT_EQ(refusal([&] { BrushStroke{fields}; }), "unknown stroke tool");
    fields.tool = "paint";
    EXPECT_EQ(refusal([&] { BrushStroke{fields}; }), "points must not be empty");
    fields.points = JsonValue::array({JsonValue::array({0, 0})});
    EXPECT_EQ(refusal([&] { BrushStroke{fields}; }), "size must be a finite number");
}

TEST(GlobalAdjustments, FieldsRoundTrip) {
    GlobalAdjustments::Fields fields;
    fields.exposure = -1.5;
    fields.tint = 0.25;
    fields.hsl = JsonValue{{"Blue", {{"hue", 0.1}}}, {"red", {{"lightness", -0.2}}}};
    fields.rgb = JsonValue::array({JsonValue::array({"G", 0.3})});
    fields.curve = JsonValue{{"points", JsonValue::array({JsonValue::array({0.5, 0.25})})}};
    const GlobalAdjustments adjustments(fields);
    EXPECT_EQ(GlobalAdjustments(adjustments.fields()), adjustments);

    const JsonValue json = adjustments.to_json();
    EXPECT_EQ(json["exposure"], -1.5);
    EXPECT_EQ(json["hsl"][0]["channel"], "blue");
    EXPECT_EQ(json["hsl"][1]["lightness"], -0.2);
    EXPECT_EQ(json["rgb"][0]["value"], 0.3);
    EXPECT_EQ(json["curve"][0]["y"], 0.25);
}

TEST(GlobalAdjustments, AnyListEntryOrSliderIsAnAdjustment) {
    EXPECT_TRUE(GlobalAdjustments().is_noop());
    const auto with = [](auto change) {
        GlobalAdjustments::Fields fields;
        change(fields);
        return GlobalAdjustments(fields);
    };
    EXPECT_TRUE(with([](auto& f) { f.curve = JsonValue{{"points", JsonValue::array()}}; }).is_noop());
    EXPECT_FALSE(with([](auto& f) { f.hsl = JsonValue::array({JsonValue::array({"red", 0, 0, 0})}); }).is_noop());
    EXPECT_FALSE(with([](auto& f) { f.rgb = JsonValue{{"r", 0}}; }).is_noop());
    EXPECT_FALSE(with([](auto& f) {
                     f.curve = JsonValue::array({JsonValue::array({0, 0}), JsonValue::array({1, 1})});
                 }).is_noop());
    EXPECT_FALSE(with([](auto& f) { f.vibrance = 0.01; }).is_noop());
    EXPECT_FALSE(with([](auto& f) { f.exposure = -2; }).is_noop());
}

TEST(BalanceSettings, DefaultsAndChangedCopy) {
    const BalanceSettings defaults;
    EXPECT_EQ(BalanceSettings(BalanceSettings::Fields{}), defaults);
    BalanceSettings::Fields fields = defaults.fields();
    fields.enabled = true;
    const BalanceSettings enabled(fields);
    EXPECT_TRUE(enabled.enabled());
    EXPECT_EQ(enabled.strength(), 0.35);
    fields.scope = nullptr;
    EXPECT_EQ(refusal([&] { BalanceSettings{fields}; }), "unsupported balance scope");
}

}  // namespace
}  // namespace fotaro

#include "color_adjustment/edit_state.h"

#include "core/json_input.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace fotaro {
namespace {

// Documents are read as the service reads them, in document order.
JsonValue parse(const std::string& text) {
    JsonInput<JsonValue> input = read_json_input<JsonValue>(text);
    EXPECT_TRUE(input.well_formed()) << text << ": " << input.problem;
    return input.value;
}

std::string message_of(const JsonValue& document) {
    try {
        parse_edit_state(document);
    } catch (const InvalidEditState& error) {
        return error.what();
    }
    return "(accepted)";
}

// A stroke object with every required key and the given extra members.
JsonValue stroke(JsonValue extra = JsonValue::object()) {
    JsonValue item = {{"tool", "heal"}, {"points", {{0.25, 0.5}}}, {"size", 12}, {"feather", 0.5}, {"strength", 0.8}};
    for (const auto& member : extra.items()) item[member.key()] = member.value();
    return item;
}

JsonValue repeated(const JsonValue& item, std::size_t count) {
    JsonValue list = JsonValue::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(item);
    return list;
}

JsonValue with_global(const std::string& key, JsonValue value) {
    return JsonValue{{"globalAdjustments", JsonValue{{key, std::move(value)}}}};
}

struct RefusalCase {
    const char* what;
    JsonValue document;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.what; }

class RefusedDocuments : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedDocuments, FailWithTheirMessage) {
    EXPECT_EQ(message_of(GetParam().document), GetParam().message) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    TopLevel, RefusedDocuments,
    ::testing::Values(
        RefusalCase{"array", parse("[]"), "edit state must be an object"},
        RefusalCase{"string", parse(R"("x")"), "edit state must be an object"},
        RefusalCase{"unknown key", parse(R"({"strokes": [], "extra": 1})"), "unknown edit state field"},
        RefusalCase{"unknown key before null", parse(R"({"globalAdjustments": null, "x": 1})"),
                    "unknown edit state field"},
        RefusalCase{"null adjustments", parse(R"({"globalAdjustments": null})"), "globalAdjustments must not be null"},
        RefusalCase{"null neck mask", parse(R"({"neckMask": null})"), "neckMask must not be null"},
        RefusalCase{"null before wrong type", parse(R"({"strokes": {}, "balanceSettings": null})"),
                    "balanceSettings must not be null"},
        RefusalCase{"strokes object", parse(R"({"strokes": {}})"), "invalid edit state fields"},
        RefusalCase{"adjustments list", parse(R"({"globalAdjustments": []})"), "invalid edit state fields"},
        RefusalCase{"balance number", parse(R"({"balanceSettings": 1})"), "invalid edit state fields"},
        RefusalCase{"neck mask string", parse(R"({"neckMask": "x"})"), "invalid edit state fields"},
        RefusalCase{"unknown adjustment", parse(R"({"globalAdjustments": {"gamma": 1}})"),
                    "unknown global adjustment field"},
        RefusalCase{"unknown balance key", parse(R"({"balanceSettings": {"mode": "x"}})"), "unknown balance field"},
        RefusalCase{"balance keys before adjustment values",
                    parse(R"({"globalAdjustments": {"exposure": 9}, "balanceSettings": {"x": 1}})"),
                    "unknown balance field"},
        RefusalCase{"adjustments before balance",
                    parse(R"({"globalAdjustments": {"exposure": 9}, "balanceSettings": {"enabled": 1}})"),
                    "exposure is out of range"},
        RefusalCase{"records before the stroke count",
                    JsonValue{{"balanceSettings", {{"scope", "neck"}}}, {"strokes", repeated(5, 257)}},
                    "unsupported balance scope"}));

INSTANTIATE_TEST_SUITE_P(
    Sliders, RefusedDocuments,
    ::testing::Values(
        RefusalCase{"exposure just above 2", with_global("exposure", 2.0001), "exposure is out of range"},
        RefusalCase{"exposure below -2", with_global("exposure", -2.5), "exposure is out of range"},
        RefusalCase{"boolean", with_global("contrast", true), "contrast must be a finite number"},
        RefusalCase{"string", with_global("tint", "0.1"), "tint must be a finite number"},
        RefusalCase{"null", with_global("vibrance", nullptr), "vibrance must be a finite number"},
        RefusalCase{"list", with_global("whites", JsonValue::array({0.1})), "whites must be a finite number"},
        RefusalCase{"just past 1", with_global("saturation", 1.0000001), "saturation is out of range"},
        RefusalCase{"the nine before exposure", parse(R"({"globalAdjustments": {"exposure": 3, "blacks": 2}})"),
                    "blacks is out of range"},
        RefusalCase{"field order, not document order",
                    parse(R"({"globalAdjustments": {"saturation": 2, "shadows": 2, "contrast": 2}})"),
                    "contrast is out of range"},
        RefusalCase{"sliders before lists", parse(R"({"globalAdjustments": {"hsl": null, "temperature": -3}})"),
                    "temperature is out of range"}));

INSTANTIATE_TEST_SUITE_P(
    Hsl, RefusedDocuments,
    ::testing::Values(
        RefusalCase{"null", with_global("hsl", nullptr), "hsl must not be null"},
        RefusalCase{"mapping to a number", parse(R"({"globalAdjustments": {"hsl": {"red": 0.1}}})"),
                    "hsl mapping values must be objects"},
        RefusalCase{"string", with_global("hsl", "red"), "hsl must be a list"},
        RefusalCase{"33 entries", with_global("hsl", repeated({"red", 0, 0, 0}, 33)), "too many hsl entries"},
        RefusalCase{"unknown entry key", parse(R"({"globalAdjustments": {"hsl": [{"channel": "red", "x": 1}]}})"),
                    "unknown hsl field"},
        RefusalCase{"unknown key in mapping", parse(R"({"globalAdjustments": {"hsl": {"red": {"gain": 1}}}})"),
                    "unknown hsl field"},
        RefusalCase{"three-element array", parse(R"({"globalAdjustments": {"hsl": [["red", 0, 0]]}})"),
                    "hsl entries must contain channel and three adjustments"},
        RefusalCase{"number entry", parse(R"({"globalAdjustments": {"hsl": [5]}})"),
                    "hsl entries must contain channel and three adjustments"},
        RefusalCase{"missing channel", parse(R"({"globalAdjustments": {"hsl": [{"hue": 0.1}]}})"),
                    "unknown hsl channel"},
        RefusalCase{"unknown band", parse(R"({"globalAdjustments": {"hsl": [["pink", 0, 0, 0]]}})"),
                    "unknown hsl channel"},
        RefusalCase{"channel not a string", parse(R"({"globalAdjustments": {"hsl": [[1, 0, 0, 0]]}})"),
                    "unknown hsl channel"},
        RefusalCase{"channel before shifts", parse(R"({"globalAdjustments": {"hsl": [["pink", 5, 5, 5]]}})"),
                    "unknown hsl channel"},
        RefusalCase{"hue before saturation", parse(R"({"globalAdjustments": {"hsl": [["red", 2, 2, 2]]}})"),
                    "hsl.hue is out of range"},
        RefusalCase{"saturation range", parse(R"({"globalAdjustments": {"hsl": [["red", 0.5, 2, 2]]}})"),
                    "hsl.saturation is out of range"},
        RefusalCase{"lightness boolean",
                    parse(R"({"globalAdjustments": {"hsl": [{"channel": "red", "lightness": false}]}})"),
                    "hsl.lightness must be a finite number"},
        RefusalCase{"hsl before rgb", parse(R"({"globalAdjustments": {"rgb": null, "hsl": "x"}})"),
                    "hsl must be a list"}));

INSTANTIATE_TEST_SUITE_P(
    Rgb, RefusedDocuments,
    ::testing::Values(
        RefusalCase{"null", with_global("rgb", nullptr), "rgb must not be null"},
        RefusalCase{"number", with_global("rgb", 3), "rgb must be a list"},
        RefusalCase{"nine entries", with_global("rgb", repeated({"r", 0.1}, 9)), "too many rgb entries"},
        RefusalCase{"unknown entry key", parse(R"({"globalAdjustments": {"rgb": [{"channel": "r", "gain": 1}]}})"),
                    "unknown rgb field"},
        RefusalCase{"value and amount",
                    parse(R"({"globalAdjustments": {"rgb": [{"channel": "r", "value": 0.1, "amount": 0.1}]}})"),
                    "duplicate rgb value field"},
        RefusalCase{"one-element array", parse(R"({"globalAdjustments": {"rgb": [["r"]]}})"),
                    "rgb entries must contain channel and value"},
        RefusalCase{"missing channel", parse(R"({"globalAdjustments": {"rgb": [{"value": 0.1}]}})"),
                    "unknown rgb channel"},
        RefusalCase{"unknown mapping channel", parse(R"({"globalAdjustments": {"rgb": {"alpha": 0.1}}})"),
                    "unknown rgb channel"},
        RefusalCase{"amount range", parse(R"({"globalAdjustments": {"rgb": {"r": 1.5}}})"),
                    "rgb.value is out of range"},
        RefusalCase{"amount under its synonym",
                    parse(R"({"globalAdjustments": {"rgb": [{"channel": "g", "amount": "1"}]}})"),
                    "rgb.value must be a finite number"},
        RefusalCase{"rgb before curve", parse(R"({"globalAdjustments": {"curve": null, "rgb": null}})"),
                    "rgb must not be null"}));

INSTANTIATE_TEST_SUITE_P(
    Curve, RefusedDocuments,
    ::testing::Values(
        RefusalCase{"null", with_global("curve", nullptr), "curve must not be null"},
        RefusalCase{"empty object", with_global("curve", JsonValue::object()), "unknown curve field"},
        RefusalCase{"extra key", parse(R"({"globalAdjustments": {"curve": {"points": [], "smooth": 1}}})"),
                    "unknown curve field"},
        RefusalCase{"null points", parse(R"({"globalAdjustments": {"curve": {"points": null}}})"),
                    "curve must be a list"},
        RefusalCase{"string", with_global("curve", "linear"), "curve must be a list"},
        RefusalCase{"65 points", with_global("curve", repeated({0.5, 0.5}, 65)), "too many curve points"},
        RefusalCase{"unknown point key", parse(R"({"globalAdjustments": {"curve": [{"x": 0.1, "z": 1}]}})"),
                    "unknown curve point field"},
        RefusalCase{"short array", parse(R"({"globalAdjustments": {"curve": [[0, 0], [0.5]]}})"),
                    "curve[1] must be a point"},
        RefusalCase{"number point", parse(R"({"globalAdjustments": {"curve": [0.5]}})"), "curve[0] must be a point"},
        RefusalCase{"missing y", parse(R"({"globalAdjustments": {"curve": [{"x": 0.5}]}})"),
                    "curve[0].y must be a finite number"},
        RefusalCase{"x before y", parse(R"({"globalAdjustments": {"curve": [[0, 0], [1.5, -1]]}})"),
                    "curve[1].x is out of range"},
        RefusalCase{"wrapped y range", parse(R"({"globalAdjustments": {"curve": {"points": [[0.5, 1.1]]}}})"),
                    "curve[0].y is out of range"}));

INSTANTIATE_TEST_SUITE_P(
    Balance, RefusedDocuments,
    ::testing::Values(
        RefusalCase{"enabled 1", parse(R"({"balanceSettings": {"enabled": 1}})"), "enabled must be boolean"},
        RefusalCase{"enabled null", parse(R"({"balanceSettings": {"enabled": null}})"), "enabled must be boolean"},
        RefusalCase{"sensitivity", parse(R"({"balanceSettings": {"sensitivity": 1.1}})"),
                    "sensitivity is out of range"},
        RefusalCase{"sensitivity before strength",
                    parse(R"({"balanceSettings": {"strength": true, "sensitivity": true}})"),
                    "sensitivity must be a finite number"},
        RefusalCase{"strength", parse(R"({"balanceSettings": {"strength": -0.1}})"), "strength is out of range"},
        RefusalCase{"scope", parse(R"({"balanceSettings": {"scope": "neck"}})"), "unsupported balance scope"},
        RefusalCase{"scope case", parse(R"({"balanceSettings": {"scope": "Face"}})"), "unsupported balance scope"}));

JsonValue strokes_doc(JsonValue item) { return JsonValue{{"strokes", JsonValue::array({std::move(item)})}}; }

JsonValue without(JsonValue item, const char* key) {
    item.erase(key);
    return item;
}

INSTANTIATE_TEST_SUITE_P(
    Strokes, RefusedDocuments,
    ::testing::Values(
        RefusalCase{"257 strokes, none looked at", JsonValue{{"strokes", repeated(5, 257)}},
                    "笔画过多：每个编辑最多 256 笔"},
        RefusalCase{"257 neck strokes", JsonValue{{"neckMask", repeated(5, 257)}}, "颈部蒙版笔画过多：最多 256 笔"},
        RefusalCase{"strokes before the neck mask count",
                    JsonValue{{"strokes", JsonValue::array({5})}, {"neckMask", repeated(5, 257)}},
                    "each stroke must be an object"},
        RefusalCase{"not an object", strokes_doc("heal"), "each stroke must be an object"},
        RefusalCase{"unknown key", strokes_doc(stroke({{"opacity", 1}})), "unknown stroke field"},
        RefusalCase{"missing feather, wrong tool", strokes_doc(without(stroke({{"tool", "blur"}}), "feather")),
                    "invalid edit state structure"},
        RefusalCase{"missing points, null source point",
                    strokes_doc(without(stroke({{"sourcePoint", nullptr}}), "points")), "invalid edit state structure"},
        RefusalCase{"null sourcePoint", strokes_doc(stroke({{"sourcePoint", nullptr}})),
                    "sourcePoint must not be null"},
        RefusalCase{"null color", strokes_doc(stroke({{"color", nullptr}})), "color must not be null"},
        RefusalCase{"null texture_preserve", strokes_doc(stroke({{"texture_preserve", nullptr}})),
                    "texture_preserve must not be null"},
        RefusalCase{"null checks in order", strokes_doc(stroke({{"color", nullptr}, {"texturePreserve", nullptr}})),
                    "texturePreserve must not be null"},
        RefusalCase{"both texture keys, equal values",
                    strokes_doc(stroke({{"texturePreserve", 0.5}, {"texture_preserve", 0.5}})),
                    "duplicate texture preserve field"},
        RefusalCase{"both source keys", strokes_doc(stroke({{"sourcePoint", {0, 0}}, {"source_point", {0, 0}}})),
                    "duplicate source point field"},
        RefusalCase{"texture duplicate before source duplicate",
                    strokes_doc(stroke({{"sourcePoint", {0, 0}},
                                        {"source_point", {0, 0}},
                                        {"texturePreserve", 0.5},
                                        {"texture_preserve", 0.5}})),
                    "duplicate texture preserve field"},
        RefusalCase{"unknown tool", strokes_doc(stroke({{"tool", "blur"}})), "unknown stroke tool"},
        RefusalCase{"tool case", strokes_doc(stroke({{"tool", "Heal"}})), "unknown stroke tool"},
        RefusalCase{"no points", strokes_doc(stroke({{"points", JsonValue::array()}})), "points must not be empty"},
        RefusalCase{"2049 points", strokes_doc(stroke({{"points", repeated({0.5, 0.5}, 2049)}})),
                    "笔画点数过多：每笔最多 2048 个点"},
        RefusalCase{
            "32 769 points in all",
            JsonValue{{"strokes", repeated(stroke({{"points", repeated({0.5, 0.5}, 2048)}}), 16)},
                      {"neckMask", repeated(stroke({{"tool", "paint"}, {"points", repeated({0.5, 0.5}, 1)}}), 1)}},
            "笔画点数过多：所有笔画合计最多 32768 个点"},
        RefusalCase{"points not a list", strokes_doc(stroke({{"points", "x"}})), "points must not be empty"},
        RefusalCase{"point object", strokes_doc(stroke({{"points", {{0.1, 0.1}, {{"x", 0.1}, {"y", 0.1}}}}})),
                    "points[1] must be a coordinate pair"},
        RefusalCase{"point y", strokes_doc(stroke({{"points", {{0.1, 1.2}}}})), "points[0].y is out of range"},
        RefusalCase{"size zero", strokes_doc(stroke({{"size", 0}})), "size is out of range"},
        RefusalCase{"size too big", strokes_doc(stroke({{"size", 512.5}})), "size is out of range"},
        RefusalCase{"feather boolean", strokes_doc(stroke({{"feather", true}})), "feather must be a finite number"},
        RefusalCase{"strength", strokes_doc(stroke({{"strength", 1.5}})), "strength is out of range"},
        RefusalCase{"camel-case key, snake-case name", strokes_doc(stroke({{"texturePreserve", 2}})),
                    "texture_preserve is out of range"},
        RefusalCase{"scope", strokes_doc(stroke({{"scope", "body"}})), "unsupported stroke scope"},
        RefusalCase{"color six characters", strokes_doc(stroke({{"color", "a0b1c2"}})),
                    "color must be a #RRGGBB value"},
        RefusalCase{"color without #", strokes_doc(stroke({{"color", "1a0b1c2"}})), "color must be a #RRGGBB value"},
        RefusalCase{"color not hex", strokes_doc(stroke({{"color", "#12345g"}})), "color must be a #RRGGBB value"},
        RefusalCase{"color short", strokes_doc(stroke({{"color", "#fff"}})), "color must be a #RRGGBB value"},
        RefusalCase{"color number", strokes_doc(stroke({{"color", 123456}})), "color must be a #RRGGBB value"},
        RefusalCase{"clone without source", strokes_doc(stroke({{"tool", "clone"}})),
                    "clone strokes require source_point"},
        RefusalCase{"source point range", strokes_doc(stroke({{"sourcePoint", {2, 0}}})),
                    "source_point.x is out of range"},
        RefusalCase{"source point shape", strokes_doc(stroke({{"source_point", {0.5}}})),
                    "source_point must be a coordinate pair"},
        RefusalCase{"neck heal", JsonValue{{"neckMask", JsonValue::array({stroke()})}},
                    "neck mask strokes must use paint or erase"},
        RefusalCase{"neck strokes parsed before the tool check",
                    JsonValue{{"neckMask", JsonValue::array({stroke(), stroke({{"size", -1}})})}},
                    "size is out of range"}));

TEST(ParseEditState, EmptyDocumentGivesDefaults) {
    const ParsedEditState parsed = parse_edit_state(JsonValue::object());
    EXPECT_TRUE(parsed.global_adjustments.is_noop());
    EXPECT_EQ(parsed.global_adjustments, GlobalAdjustments());
    EXPECT_FALSE(parsed.balance_settings.enabled());
    EXPECT_EQ(parsed.balance_settings.sensitivity(), 0.5);
    EXPECT_EQ(parsed.balance_settings.strength(), 0.35);
    EXPECT_EQ(parsed.balance_settings.scope(), "face");
    EXPECT_TRUE(parsed.strokes.empty());
    EXPECT_TRUE(parsed.neck_mask.empty());
}

struct HslCase {
    const char* what;
    const char* hsl;
    std::vector<HslEntry> expected;
};

void PrintTo(const HslCase& c, std::ostream* out) { *out << c.what; }

class HslForms : public ::testing::TestWithParam<HslCase> {};

TEST_P(HslForms, NormaliseToEntries) {
    const JsonValue document = with_global("hsl", parse(GetParam().hsl));
    EXPECT_EQ(parse_edit_state(document).global_adjustments.hsl(), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, HslForms,
    ::testing::Values(
        HslCase{"mapping, channel case folded", R"({"Red": {"hue": 0.1}})", {{"red", 0.1, 0, 0}}},
        HslCase{"mapping keeps key order",
                R"({"yellow": {"lightness": 0.2}, "blue": {"saturation": -0.5}, "aqua": {}})",
                {{"yellow", 0, 0, 0.2}, {"blue", 0, -0.5, 0}, {"aqua", 0, 0, 0}}},
        HslCase{"mapping key beats inner channel", R"({"red": {"channel": "blue", "hue": 0.2}})", {{"red", 0.2, 0, 0}}},
        HslCase{"objects",
                R"([{"channel": "MAGENTA", "lightness": -0.3}, {"channel": "cyan", "hue": 1}])",
                {{"magenta", 0, 0, -0.3}, {"cyan", 1, 0, 0}}},
        HslCase{"arrays, repeated channel",
                R"([["Green", 0.1, -0.2, 0.3], ["green", -1, 1, -1]])",
                {{"green", 0.1, -0.2, 0.3}, {"green", -1, 1, -1}}}));

TEST(ParseEditState, DeepDocumentsAreRefusedWithoutCrashing) {
    // A stroke whose points are nested: the document is four levels deep at the points.
    auto stroke_with_points = [](std::size_t levels) {
        return R"({"strokes": [{"tool": "heal", "size": 1, "feather": 0, "strength": 1, "points": )" +
               std::string(levels, '[') + "0" + std::string(levels, ']') + "}]}";
    };
    for (std::size_t levels : {61u, 62u, 100000u}) {
        const std::string text = stroke_with_points(levels);
        const bool within = levels + 3 <= MAX_JSON_DEPTH;
        JsonInput<JsonValue> input = read_json_input<JsonValue>(text);
        EXPECT_EQ(input.well_formed(), within) << levels;
        // nlohmann's own parser builds deep values without recursion; the parser
        // must refuse them before copying any part.
        EXPECT_EQ(message_of(JsonValue::parse(text)),
                  within ? "points[0] must be a coordinate pair" : "edit state is nested too deeply")
            << levels;
    }
}

TEST(ParseEditState, ThirtyTwoHslEntriesAreAccepted) {
    const JsonValue document = with_global("hsl", repeated({"Orange", 0, 0, 0}, 32));
    EXPECT_EQ(parse_edit_state(document).global_adjustments.hsl().size(), 32u);
}

struct RgbCase {
    const char* what;
    const char* rgb;
    std::vector<RgbEntry> expected;
};

void PrintTo(const RgbCase& c, std::ostream* out) { *out << c.what; }

class RgbForms : public ::testing::TestWithParam<RgbCase> {};

TEST_P(RgbForms, NormaliseToEntries) {
    const JsonValue document = with_global("rgb", parse(GetParam().rgb));
    EXPECT_EQ(parse_edit_state(document).global_adjustments.rgb(), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, RgbForms,
    ::testing::Values(RgbCase{"mapping", R"({"B": -0.2})", {{"b", -0.2}}},
                      RgbCase{"mapping keeps order", R"({"green": 0.1, "r": 1})", {{"green", 0.1}, {"r", 1}}},
                      RgbCase{"objects with either key or none",
                              R"([{"channel": "Red", "amount": 0.3}, {"channel": "g", "value": -1}, {"channel": "b"}])",
                              {{"red", 0.3}, {"g", -1}, {"b", 0}}},
                      RgbCase{"pairs", R"([["BLUE", 1], ["r", -0.5]])", {{"blue", 1}, {"r", -0.5}}}));

TEST(ParseEditState, RgbChannelsMapToIndices) {
    const JsonValue document =
        with_global("rgb", parse(R"({"r": 0, "Red": 0, "g": 0, "GREEN": 0, "b": 0, "blue": 0})"));
    const ParsedEditState parsed = parse_edit_state(document);
    std::vector<int> indices;
    for (const RgbEntry& entry : parsed.global_adjustments.rgb()) {
        indices.push_back(entry.channel_index());
    }
    EXPECT_EQ(indices, (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

TEST(ParseEditState, CurveFormsKeepTheirOrder) {
    const auto curve_of = [](const char* curve) {
        return parse_edit_state(with_global("curve", parse(curve))).global_adjustments.curve();
    };
    EXPECT_TRUE(curve_of(R"({"points": []})").empty());
    const std::vector<CurvePoint> expected = {{0.5, 0.2}, {0.1, 0.9}, {1, 0}};
    EXPECT_EQ(curve_of(R"([[0.5, 0.2], {"x": 0.1, "y": 0.9}, [1, 0]])"), expected);
    EXPECT_EQ(curve_of(R"({"points": [{"y": 0.2, "x": 0.5}, [0.1, 0.9], {"x": 1, "y": 0}]})"), expected);
    EXPECT_EQ(curve_of(R"([])").size(), 0u);
    EXPECT_EQ(parse_edit_state(with_global("curve", repeated({0.5, 0.5}, 64))).global_adjustments.curve().size(), 64u);
}

TEST(ParseEditState, SlidersAcceptTheirBoundsAndIntegers) {
    const ParsedEditState parsed = parse_edit_state(parse(
        R"({"globalAdjustments": {"exposure": 2, "contrast": -1, "highlights": 1, "shadows": 0.25,
            "whites": -0.5, "blacks": 1, "temperature": -1, "tint": 0.125, "vibrance": 1, "saturation": -1}})"));
    const GlobalAdjustments& a = parsed.global_adjustments;
    EXPECT_EQ(a.exposure(), 2.0);
    EXPECT_EQ(a.contrast(), -1.0);
    EXPECT_EQ(a.highlights(), 1.0);
    EXPECT_EQ(a.shadows(), 0.25);
    EXPECT_EQ(a.whites(), -0.5);
    EXPECT_EQ(a.blacks(), 1.0);
    EXPECT_EQ(a.temperature(), -1.0);
    EXPECT_EQ(a.tint(), 0.125);
    EXPECT_EQ(a.vibrance(), 1.0);
    EXPECT_EQ(a.saturation(), -1.0);
    EXPECT_EQ(parse_edit_state(with_global("exposure", -2)).global_adjustments.exposure(), -2.0);
}

TEST(ParseEditState, RepeatedJsonKeyKeepsTheLastValue) {
    // The JSON reader, not the edit state, settles repeated keys: the last one wins.
    const JsonValue document = parse(R"({"globalAdjustments": {"exposure": 5, "exposure": 1}})");
    EXPECT_EQ(parse_edit_state(document).global_adjustments.exposure(), 1.0);
}

TEST(ParseEditState, BalanceSettingsAreRead) {
    const ParsedEditState parsed = parse_edit_state(
        parse(R"({"balanceSettings": {"enabled": true, "sensitivity": 0, "strength": 1, "scope": "face_neck"}})"));
    EXPECT_TRUE(parsed.balance_settings.enabled());
    EXPECT_EQ(parsed.balance_settings.sensitivity(), 0.0);
    EXPECT_EQ(parsed.balance_settings.strength(), 1.0);
    EXPECT_EQ(parsed.balance_settings.scope(), "face_neck");
}

TEST(ParseEditState, CamelCaseStrokeIsNormalised) {
    const ParsedEditState parsed =
        parse_edit_state(JsonValue{{"strokes", JsonValue::array({stroke({{"tool", "clone"},
                                                                         {"sourcePoint", {0.1, 0.9}},
                                                                         {"texturePreserve", 0.2},
                                                                         {"color", "#A0B1C2"},
                                                                         {"scope", "face"}})})}});
    ASSERT_EQ(parsed.strokes.size(), 1u);
    const BrushStroke& s = parsed.strokes[0];
    EXPECT_EQ(s.tool(), "clone");
    EXPECT_EQ(s.points(), (std::vector<NormalizedPoint>{{0.25, 0.5}}));
    EXPECT_EQ(s.size(), 12.0);
    EXPECT_EQ(s.feather(), 0.5);
    EXPECT_EQ(s.strength(), 0.8);
    EXPECT_EQ(s.texture_preserve(), 0.2);
    EXPECT_EQ(s.source_point(), (NormalizedPoint{0.1, 0.9}));
    EXPECT_EQ(s.scope(), "face");
    EXPECT_EQ(s.color(), "#a0b1c2");
}

TEST(ParseEditState, SnakeCaseStrokeAndDefaults) {
    const ParsedEditState parsed = parse_edit_state(JsonValue{
        {"strokes", JsonValue::array({stroke({{"source_point", {1, 0}}, {"texture_preserve", 1}}), stroke()})}});
    ASSERT_EQ(parsed.strokes.size(), 2u);
    EXPECT_EQ(parsed.strokes[0].source_point(), (NormalizedPoint{1, 0}));  // heal may carry one
    EXPECT_EQ(parsed.strokes[0].texture_preserve(), 1.0);
    EXPECT_EQ(parsed.strokes[1].texture_preserve(), 0.7);
    EXPECT_EQ(parsed.strokes[1].scope(), "free");
    EXPECT_FALSE(parsed.strokes[1].source_point().has_value());
    EXPECT_FALSE(parsed.strokes[1].color().has_value());
}

TEST(ParseEditState, StrokeLimitsAreInclusive) {
    JsonValue many_points = stroke({{"points", repeated({0, 1}, 2048)}, {"size", 0.01}});
    JsonValue big = stroke({{"size", 512}, {"feather", 0}, {"strength", 1}});
    const ParsedEditState parsed = parse_edit_state(JsonValue{
        {"strokes", repeated(big, 255)},
        {"neckMask", repeated(stroke({{"tool", "paint"}}), 256)},
    });
    EXPECT_EQ(parsed.strokes.size(), 255u);
    EXPECT_EQ(parsed.neck_mask.size(), 256u);
    EXPECT_EQ(parse_edit_state(JsonValue{{"strokes", JsonValue::array({many_points})}}).strokes[0].points().size(),
              2048u);
}

TEST(ParseEditState, NeckMaskTakesPaintAndErase) {
    const ParsedEditState parsed = parse_edit_state(JsonValue{
        {"neckMask", JsonValue::array({stroke({{"tool", "paint"}, {"scope", "neck"}}), stroke({{"tool", "erase"}})})}});
    ASSERT_EQ(parsed.neck_mask.size(), 2u);
    EXPECT_EQ(parsed.neck_mask[0].tool(), "paint");
    EXPECT_EQ(parsed.neck_mask[1].tool(), "erase");
}

TEST(ParseStrokePayload, AcceptsEveryTool) {
    for (const char* tool : {"heal", "erase", "paint", "smooth", "balance"}) {
        EXPECT_EQ(detail::parse_stroke_payload(stroke({{"tool", tool}})).tool(), tool);
    }
    EXPECT_EQ(detail::parse_stroke_payload(stroke({{"tool", "clone"}, {"sourcePoint", {0, 0}}})).tool(), "clone");
}

}  // namespace
}  // namespace fotaro

/*
 * These GoogleTest cases pin down how stored settings are validated: single field values first,
 * then the client notice state, the header text, the workspace preferences and the prompt preset
 * library. The typical test takes a valid JSON value, alters it through a small helper and passes
 * it to a validator, which returns a normalised copy or throws its own error type. message_of
 * turns that outcome into text, so accepted and refused inputs can share one table. Rows with two
 * faults at once fix the order of the checks, because the message of the earlier check has to win.
 */
#include "settings/client_notice.h"
#include "settings/field_rules.h"
#include "settings/header_text.h"
#include "settings/prompt_presets.h"
#include "settings/workspace_preferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace fotaro::settings {
namespace {

// The message of the Error that action throws, or "<ok>" when it returns.
template <class Error, class Action>
std::string message_of(Action&& action) {
    // Error has to be named by the caller, while Action is deduced. An exception of another type
    // is not caught here, so it fails the test instead of passing for a validation message.
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    // The marker shares the return value with real messages, so no validator message may ever read
    // "<ok>".
    return "<ok>";
}

// base with the members of changes replaced (a null member removes the key).
json changed(json base, const json& changes) {
    // base is a copy, so one valid value can serve a whole table. Since null removes the key, this
    // helper cannot produce a key that holds null; a test that needs one has to build the object
    // itself.
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null())
            base.erase(key);
        else
            base[key] = value;
    }
    return base;
}

// count is in pieces, not bytes: repeated("名", 81) is 81 characters but 243 bytes in UTF-8, which
// is how the limit tests tell the two apart. A count of zero gives an empty string.
std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(FieldRules, NumbersNeverBooleansTextOnlyWhenAskedWholeValuesAsIntegers) {
    EXPECT_EQ(number_of(json(2.5), false), 2.5);
    EXPECT_EQ(number_of(json(3), false), 3.0);
    // The second argument lets text through, but a boolean stays refused even then.
    EXPECT_EQ(number_of(json(true), true), std::nullopt);
    EXPECT_EQ(number_of(json("3"), false), std::nullopt);
    // Surrounding space is cut before parsing, including the ideographic space U+3000, which plain
    // ASCII trimming would leave in place.
    EXPECT_EQ(number_of(json(" 3.5\u3000"), true), 3.5);
    EXPECT_EQ(number_of(json("+2"), true), 2.0);
    // The whole text has to be one decimal number with at most one sign, so a valid start such as
    // the 3 in "3mm" is not enough.
    for (const char* text : {"", "abc", "3mm", "0x10", "--1", "+-1", "1,5"}) {
        EXPECT_EQ(number_of(json(text), true), std::nullopt) << text;
    }
    // Not-a-number and infinity do parse, so a caller with a range has to refuse them itself. The
    // gap_mm rows further down check that this gives the range message, not the format message.
    EXPECT_TRUE(std::isnan(*number_of(json("nan"), true)));
    EXPECT_TRUE(std::isinf(*number_of(json("inf"), true)));

    // JSON equality treats 2 and 2.0 as equal, so the type and the dumped text are checked
    // instead. A whole value such as 1e300 stays a float because it is far beyond a 64-bit
    // integer.
    EXPECT_TRUE(stored_number(2.0).is_number_integer());
    EXPECT_EQ(stored_number(2.0).dump(), "2");
    EXPECT_EQ(stored_number(127.5).dump(), "127.5");
    EXPECT_TRUE(stored_number(1e300).is_number_float());
}

TEST(FieldRules, ColoursAndText) {
    EXPECT_EQ(normalise_color(json("#abcdef")), "#ABCDEF");
    // Colours are not trimmed: one leading space is enough for refusal, unlike names and other
    // text. The last entry is JSON null.
    for (const json& bad : {json("#abcde"), json("abcdef"), json("#GGGGGG"), json(" #abcdef"), json(123456), json()}) {
        EXPECT_EQ(normalise_color(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(trimmed_text_of(json("\u3000 名字 \t")), "名字");
    EXPECT_EQ(trimmed_text_of(json()), "");
    EXPECT_EQ(trimmed_text_of(json(5)), "5");
    EXPECT_EQ(trimmed_text_of(json(true)), "true");
    // A lone 0xFF byte is not valid UTF-8, so there is no text to return. That differs from null,
    // which counts as empty text.
    EXPECT_EQ(trimmed_text_of(json("\xff")), std::nullopt);
    // trimmed_string takes only JSON strings, whereas trimmed_text_of also turns 5 into "5".
    EXPECT_EQ(trimmed_string(json(5)), std::nullopt);
}

TEST(ClientNotice, RevisionChecksInOrder) {
    struct Case {
        json value;
        bool allow_empty;
        std::string expected;  // the stored revision or the message
    };
    // The limit of 512 applies after trimming, so 512 characters with two spaces on each side
    // still pass. Some literals are split after the escape because b is a hex digit and "\x1fb"
    // would be read as one longer escape. The rows also show that 0x1F inside the text is refused
    // while 0x7F is kept.
    const Case cases[] = {
        {"  r-2026.1  ", false, "r-2026.1"},
        {"\u3000\nr\n\u3000", false, "r"},
        {"", true, ""},
        {"", false, "通知版本不能为空"},
        {" \u3000 ", false, "通知版本不能为空"},
        {repeated("a", 512), false, repeated("a", 512)},
        {"  " + repeated("a", 512) + "  ", false, repeated("a", 512)},
        {repeated("版", 512), false, repeated("版", 512)},  // characters, not bytes
        {repeated("a", 513), false, "通知版本过长"},
        {repeated("a", 513) + "\n", false, "通知版本过长"},  // length before control characters
        {"a\nb", false, "通知版本无效"},
        {"a\tb", false, "通知版本无效"},
        {"a\x1f"
         "b",
         false, "通知版本无效"},
        {"a\x7f"
         "b",
         false,
         "a\x7f"
         "b"},
        {"\xff", false, "通知版本无效"},
        {5, false, "通知版本无效"},
        {json(), true, "通知版本无效"},
        {json::array({"r"}), false, "通知版本无效"},
    };
    for (const auto& c : cases) {
        // An accepted value is compared inside the lambda. A refused one throws before that
        // comparison, and its message is compared below. Either way a wrong outcome fails: a value
        // accepted by mistake does not equal the expected message, and an unexpected message does
        // not equal the expected revision.
        std::string got = message_of<ClientNoticeStateValidationError>(
            [&] { EXPECT_EQ(validate_acknowledged_revision(c.value, c.allow_empty), c.expected) << c.value; });
        if (got != "<ok>") {
            EXPECT_EQ(got, c.expected) << c.value;
        }
    }
}

TEST(ClientNotice, StateNeedsVersionOneAndKeepsOnlyItsFields) {
    EXPECT_EQ(validate_client_notice_state({{"version", 1}, {"acknowledged_revision", " r "}, {"extra", 1}}),
              json({{"version", 1}, {"acknowledged_revision", "r"}}));
    EXPECT_EQ(validate_client_notice_state(default_client_notice_state()), default_client_notice_state());
    // The version has to be the number 1; true and "1" do not count. The last entry also has a bad
    // revision, yet the version message is expected, so the version is checked first.
    const json refused[] = {json::array(),
                            json("x"),
                            json::object(),
                            {{"version", 2}, {"acknowledged_revision", ""}},
                            {{"version", true}, {"acknowledged_revision", ""}},
                            {{"version", "1"}, {"acknowledged_revision", ""}},
                            {{"version", 2}, {"acknowledged_revision", 5}}};
    for (const json& value : refused) {
        EXPECT_EQ(message_of<ClientNoticeStateValidationError>([&] { validate_client_notice_state(value); }),
                  "通知确认状态版本无效")
            << value;
    }
    // With a good version, a missing revision is reported like one of the wrong type; it does not
    // fall back to an empty one.
    EXPECT_EQ(message_of<ClientNoticeStateValidationError>([] {
                  validate_client_notice_state({{"version", 1}});
              }),
              "通知版本无效");
}

TEST(HeaderText, ChecksInOrderAndNormalises) {
    const json valid = {{"version", 1}, {"text", "  Hello  "}, {"font_size", 16}, {"color", "#abcdef"}};
    EXPECT_EQ(validate_header_text_settings(changed(valid, {{"extra", true}})),
              json({{"version", 1}, {"text", "Hello"}, {"font_size", 16}, {"color", "#ABCDEF"}}));
    EXPECT_EQ(validate_header_text_settings(default_header_text_settings()), default_header_text_settings());
    struct Case {
        json value;
        const char* message;
    };
    // A row with two faults expects the message of the earlier check: text 5 with font_size 99
    // reports the text. A nullptr here means the key is missing. The font size has to be stored as
    // an integer, so 16.0 is refused although it is whole, and 10 and 36 are both inside the
    // range.
    const Case cases[] = {
        {json::array(), "顶部文字配置版本无效"},
        {changed(valid, {{"version", 2}, {"text", 5}}), "顶部文字配置版本无效"},
        {changed(valid, {{"version", nullptr}}), "顶部文字配置版本无效"},
        {changed(valid, {{"text", 5}, {"font_size", 99}}), "顶部文字必须是文本"},
        {changed(valid, {{"text", nullptr}}), "顶部文字必须是文本"},
        {changed(valid, {{"text", repeated("字", 201)}, {"color", "bad"}}), "顶部文字不能超过 200 个字符"},
        {changed(valid, {{"text", " " + repeated("字", 200) + " "}}), "<ok>"},
        {changed(valid, {{"font_size", 16.0}, {"color", "bad"}}), "字号必须是 10–36 之间的整数"},
        {changed(valid, {{"font_size", true}}), "字号必须是 10–36 之间的整数"},
        {changed(valid, {{"font_size", "16"}}), "字号必须是 10–36 之间的整数"},
        {changed(valid, {{"font_size", 9}}), "字号必须是 10–36 之间的整数"},
        {changed(valid, {{"font_size", 37}}), "字号必须是 10–36 之间的整数"},
        {changed(valid, {{"font_size", nullptr}}), "字号必须是 10–36 之间的整数"},
        {changed(valid, {{"font_size", 10}}), "<ok>"},
        {changed(valid, {{"font_size", 36}}), "<ok>"},
        {changed(valid, {{"color", "#abcde"}}), "颜色必须使用 #RRGGBB 格式"},
        {changed(valid, {{"color", "#abcdef "}}), "颜色必须使用 #RRGGBB 格式"},
        {changed(valid, {{"color", nullptr}}), "颜色必须使用 #RRGGBB 格式"},
    };
    // The normalised result is not needed here, so accepted rows simply expect "<ok>" and one
    // comparison covers both outcomes.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<HeaderTextSettingsValidationError>([&] { validate_header_text_settings(c.value); }),
                  c.message)
            << c.value;
    }
}

json color_entry(const std::string& name, const std::string& color) { return {{"name", name}, {"color", color}}; }

TEST(WorkspacePreferences, ChecksInOrder) {
    const json valid = default_workspace_preferences();
    // A string where an array is required, so the list checks fail on the type before any entry is
    // looked at.
    const json bad_list = "not a list";
    struct Case {
        json value;
        const char* message;
    };
    // Most rows break one field together with a field checked later, which chains the order:
    // version, paper size, background colours, second gradient colours, custom paper, gap, guide
    // colour, guide style. Moving a check in the validator changes the message of at least one
    // row.
    const Case cases[] = {
        {json::array(), "工作区设置版本无效"},
        {changed(valid, {{"version", 2}, {"paper_size", "A3"}}), "工作区设置版本无效"},
        {changed(valid, {{"paper_size", "A3"}, {"custom_bg_colors", bad_list}}), "纸张大小无效"},
        {changed(valid, {{"paper_size", 5}}), "纸张大小无效"},
        {changed(valid, {{"custom_bg_colors", bad_list}, {"custom_bg_color2_colors", bad_list}}), "背景颜色格式无效"},
        {changed(valid, {{"custom_bg_color2_colors", bad_list}, {"custom_paper", "x"}}), "渐变辅色格式无效"},
        {changed(valid, {{"custom_paper", "x"}, {"gap_mm", true}}), "自定义纸张格式无效"},
        {changed(valid, {{"gap_mm", true}, {"guide_color", "x"}}), "照片间距格式无效"},
        {changed(valid, {{"guide_color", "x"}, {"guide_style", "x"}}), "角线颜色格式无效"},
        {changed(valid, {{"guide_style", "dots"}}), "角线样式无效"},
        {changed(valid, {{"guide_style", 5}}), "角线样式无效"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<WorkspacePreferencesValidationError>([&] { validate_workspace_preferences(c.value); }),
                  c.message)
            << c.value;
    }
}

TEST(WorkspacePreferences, ColourLists) {
    json too_many = json::array();
    // One entry over the limit of 100. All the colours are equal, so the list would shrink to one
    // entry once repeats are dropped; its refusal shows that the limit counts the entries as
    // given.
    for (int i = 0; i < 101; ++i) too_many.push_back(color_entry("c" + std::to_string(i), "#000000"));
    const json refused[] = {
        "x",
        json::object(),
        too_many,
        json::array({5}),
        json::array({color_entry("", "#000000")}),
        json::array({color_entry(" \u3000 ", "#000000")}),
        json::array({color_entry(repeated("名", 81), "#000000")}),
        json::array({color_entry("a", "#00000")}),
        json::array({json({{"name", "a"}})}),
    };
    for (const json& list : refused) {
        // Both lists follow the same rules and differ only in the field name that starts the
        // message.
        for (const char* key : {"custom_bg_colors", "custom_bg_color2_colors"}) {
            std::string field = key == std::string("custom_bg_colors") ? "背景颜色" : "渐变辅色";
            EXPECT_EQ(message_of<WorkspacePreferencesValidationError>([&] {
                          validate_workspace_preferences(changed(default_workspace_preferences(), {{key, list}}));
                      }),
                      field + "格式无效")
                << key << " " << list;
        }
    }
    too_many.erase(too_many.begin());  // 100 entries are allowed
    // Repeats are found by the normalised colour, not by the name: "#ff0000" and "#FF0000" both
    // become "#FF0000", so 红 stays and 大红 is dropped. The list also covers a name to trim, an
    // unknown key to drop and a name of exactly 80 characters.
    json list = json::array({color_entry(" 红 ", "#ff0000"), color_entry("大红", "#FF0000"),
                             json({{"name", "绿"}, {"color", "#00ff00"}, {"extra", 1}}),
                             color_entry(repeated("名", 80), "#0000ff")});
    json preferences = validate_workspace_preferences(
        changed(default_workspace_preferences(), {{"custom_bg_colors", list}, {"custom_bg_color2_colors", too_many}}));
    EXPECT_EQ(preferences["custom_bg_colors"], json::array({color_entry("红", "#FF0000"), color_entry("绿", "#00FF00"),
                                                            color_entry(repeated("名", 80), "#0000FF")}));
    EXPECT_EQ(preferences["custom_bg_color2_colors"].size(), 1u);  // all the same colour: the first stays
}

TEST(WorkspacePreferences, NumbersPaperAndDefaults) {
    struct Case {
        json changes;
        std::string field;
        std::string expected;  // the stored field as JSON, or the message
    };
    // Values that are not numbers give the format message, while numbers outside the limits give
    // the range message: "abc" is the first kind, "nan" and 5.01 the second. Number text is
    // accepted and stored as a number, so " 0.5 " becomes 0.5. For custom_paper both sides are
    // required and have to lie within 50–500, and the extra key d is dropped.
    const Case cases[] = {
        {{{"gap_mm", 2.0}}, "gap_mm", "2"},
        {{{"gap_mm", 2.5}}, "gap_mm", "2.5"},
        {{{"gap_mm", "3"}}, "gap_mm", "3"},
        {{{"gap_mm", " 0.5 "}}, "gap_mm", "0.5"},
        {{{"gap_mm", 5}}, "gap_mm", "5"},
        {{{"gap_mm", nullptr}}, "gap_mm", "0"},  // removed: the default
        {{{"gap_mm", json::array()}}, "gap_mm", "照片间距格式无效"},
        {{{"gap_mm", "abc"}}, "gap_mm", "照片间距格式无效"},
        {{{"gap_mm", 5.01}}, "gap_mm", "照片间距需为 0–5 mm"},
        {{{"gap_mm", -0.1}}, "gap_mm", "照片间距需为 0–5 mm"},
        {{{"gap_mm", "nan"}}, "gap_mm", "照片间距需为 0–5 mm"},
        {{{"gap_mm", "inf"}}, "gap_mm", "照片间距需为 0–5 mm"},
        {{{"gap_mm", std::nan("")}}, "gap_mm", "照片间距需为 0–5 mm"},
        {{{"custom_paper", {{"w", 127.5}, {"h", 89.0}}}}, "custom_paper", R"({"h":89,"w":127.5})"},
        {{{"custom_paper", {{"w", "100"}, {"h", " 60 "}, {"d", 1}}}}, "custom_paper", R"({"h":60,"w":100})"},
        {{{"custom_paper", {{"w", 127}, {"h", 49.5}}}}, "custom_paper", "自定义纸张需为 50–500 mm"},
        {{{"custom_paper", {{"w", 500.5}, {"h", 89}}}}, "custom_paper", "自定义纸张需为 50–500 mm"},
        {{{"custom_paper", {{"w", true}, {"h", 89}}}}, "custom_paper", "自定义纸张格式无效"},
        {{{"custom_paper", {{"w", 127}}}}, "custom_paper", "自定义纸张格式无效"},
        {{{"custom_paper", 5}}, "custom_paper", "自定义纸张格式无效"},
        {{{"paper_size", " A4\u3000"}}, "paper_size", "\"A4\""},
        {{{"paper_size", "自定义"}}, "paper_size", "\"自定义\""},
        {{{"guide_color", "#abcdef"}}, "guide_color", "\"#ABCDEF\""},
        {{{"guide_style", "corners"}}, "guide_style", "\"corners\""},
    };
    for (const auto& c : cases) {
        std::string got = message_of<WorkspacePreferencesValidationError>([&] {
            json preferences = validate_workspace_preferences(changed(default_workspace_preferences(), c.changes));
            // Comparing dumped text tells 2 from 2.0, which JSON equality would not. The last
            // argument keeps characters outside ASCII unescaped, so 自定义 can be written directly in
            // the table.
            EXPECT_EQ(preferences[c.field].dump(-1, ' ', false), c.expected) << c.changes;
        });
        if (got != "<ok>") {
            EXPECT_EQ(got, c.expected) << c.changes;
        }
    }
}

TEST(WorkspacePreferences, NullTakesTheDefaultUnknownKeysAreDropped) {
    // Written out directly because changed would remove the null keys. paper_size and gap_mm are
    // left out, so the same comparison also covers missing keys next to null ones.
    json nulls = {{"version", 1},
                  {"custom_bg_colors", nullptr},
                  {"custom_bg_color2_colors", nullptr},
                  {"custom_paper", nullptr},
                  {"guide_color", nullptr},
                  {"guide_style", nullptr},
                  {"other", "dropped"}};
    EXPECT_EQ(validate_workspace_preferences(nulls), default_workspace_preferences());
    EXPECT_EQ(validate_workspace_preferences(json{{"version", 1}}), default_workspace_preferences());
}

// --- prompt presets ---

json& chip_named(json& config, const std::string& name) {
    // The result refers into config, so assigning to it edits the library in place. The search
    // uses the current name: once a chip is renamed, its old name no longer finds it.
    for (json& chip : config["presets"]) {
        if (chip["name"] == name) return chip;
    }
    // A mistyped name in a test stops it here, so it cannot go on with an unedited library.
    throw std::logic_error("no chip " + name);
}

json config_with(const std::function<void(json&)>& change) {
    // Each call starts from a fresh default library, so edits made for one table row cannot reach
    // another.
    json config = default_prompt_preset_config();
    change(config);
    return config;
}

std::string preset_message(const json& config) {
    return message_of<PromptPresetValidationError>([&] { validate_prompt_preset_config(config); });
}

TEST(PromptPresets, DefaultLibrary) {
    json config = default_prompt_preset_config();
    // An ASSERT, because the loop over 21 names and the fixed index 14 below make sense only with
    // this count.
    ASSERT_EQ(config["presets"].size(), 21u);
    EXPECT_EQ(validate_prompt_preset_config(config), config);
    const char* names[] = {"智能优化", "自然美颜", "五官保真", "肤色校正", "祛痘淡印", "黑眼圈淡化", "油光消除",
                           "自然微笑", "严肃表情", "牙齿修复", "发型整理", "碎发清理", "去除眼镜",   "眼镜去反光",
                           "去除首饰", "肩线校正", "扩展肩部", "高清修复", "光线均衡", "去除阴影",   "降噪处理"};
    for (std::size_t i = 0; i < 21; ++i) {
        EXPECT_EQ(config["presets"][i]["name"], names[i]);
        // An unedited default chip derives from itself: its origin equals its name. Renaming
        // changes only the name, so the origin still identifies the default.
        EXPECT_EQ(config["presets"][i]["origin_name"], names[i]);
    }
    EXPECT_EQ(config["presets"][14]["prompt"], "移除饰品。");
    EXPECT_EQ(config["main_slots"], json::array({"智能优化", "自然美颜", "祛痘淡印", "自然微笑", "油光消除",
                                                 "眼镜去反光", "碎发清理", "去除首饰", "光线均衡"}));
    // Two paragraphs joined by one line feed.
    std::string smart = SMART_OPTIMIZATION_PROMPT;
    auto line_feed = smart.find('\n');
    // Stops the test if there is no line feed, since npos + 1 wraps to 0 and the checks below
    // would look at the wrong part of the text.
    ASSERT_NE(line_feed, std::string::npos);
    EXPECT_EQ(smart.find('\n', line_feed + 1), std::string::npos);
    EXPECT_TRUE(smart.substr(0, line_feed).ends_with("不产生过度美化效果。"));
    EXPECT_TRUE(smart.substr(line_feed + 1).starts_with("不改变人物身份，"));
    EXPECT_TRUE(smart.ends_with("水印和文字。"));
}

TEST(PromptPresets, ChecksInOrder) {
    struct Case {
        const char* what;
        json config;
        std::string message;
    };
    auto slots = [](int count) {
        // Entries are cut from the end down to count. For 10 the nine defaults stay and 五官保真 is
        // added, a chip that exists and is not yet in a slot, so the number of slots is the only
        // fault.
        json list = default_prompt_preset_config()["main_slots"];
        while (static_cast<int>(list.size()) > count) list.erase(list.size() - 1);
        if (count > 9) list.push_back("五官保真");
        return list;
    };
    // Names are compared after trimming, so " 自然美颜 " clashes with 自然美颜. The eight chips and the
    // deleted 智能优化 also leave slots that point to missing chips, yet the library messages are
    // expected, so those checks run before the slots are resolved. What protects 智能优化 is its
    // origin: blanking the origin counts as deleting it even though the name remains.
    const Case cases[] = {
        {"not an object", json::array(), "提示词配置格式无效"},
        {"presets not a list", config_with([](json& c) { c["presets"] = "x"; }), "胶囊列表格式无效"},
        {"presets missing", config_with([](json& c) { c.erase("presets"); }), "胶囊列表格式无效"},
        {"8 slots", config_with([&](json& c) { c["main_slots"] = slots(8); }), "主界面必须包含 9 个胶囊"},
        {"10 slots", config_with([&](json& c) { c["main_slots"] = slots(10); }), "主界面必须包含 9 个胶囊"},
        {"slots not a list", config_with([](json& c) { c["main_slots"] = "x"; }), "主界面必须包含 9 个胶囊"},
        {"chip not an object", config_with([](json& c) { c["presets"][3] = 5; }), "胶囊格式无效"},
        {"empty name before empty prompt", config_with([](json& c) {
             chip_named(c, "五官保真") = {{"name", " "}, {"prompt", ""}};
         }),
         "胶囊名称不能为空"},
        {"name of 21", config_with([](json& c) { chip_named(c, "五官保真")["name"] = repeated("名", 21); }),
         "胶囊名称不能超过 20 个字符"},
        {"empty prompt", config_with([](json& c) { chip_named(c, "五官保真")["prompt"] = "\u3000"; }),
         "提示词不能为空"},
        {"prompt of 2001", config_with([](json& c) { chip_named(c, "五官保真")["prompt"] = repeated("词", 2001); }),
         "提示词不能超过 2000 个字符"},
        {"name twice", config_with([](json& c) { chip_named(c, "五官保真")["name"] = " 自然美颜 "; }),
         "胶囊名称重名：自然美颜"},
        {"unknown origin", config_with([](json& c) { chip_named(c, "五官保真")["origin_name"] = "美白"; }),
         "默认来源名称无效"},
        {"origin twice", config_with([](json& c) { chip_named(c, "五官保真")["origin_name"] = "自然美颜"; }),
         "默认来源重复：自然美颜"},  // 自然美颜 itself comes first
        {"eight chips",
         config_with([](json& c) { c["presets"] = json(c["presets"].begin(), c["presets"].begin() + 8); }),
         "胶囊库至少需要 9 个胶囊"},
        {"smart optimisation deleted", config_with([](json& c) { c["presets"].erase(0); }),
         "智能优化是启动默认胶囊，不能删除"},
        {"smart optimisation made own", config_with([](json& c) { chip_named(c, "智能优化")["origin_name"] = ""; }),
         "智能优化是启动默认胶囊，不能删除"},
        {"slot twice", config_with([](json& c) { c["main_slots"][8] = " 智能优化 "; }), "主界面胶囊不能重复"},
        {"slot unknown", config_with([](json& c) { c["main_slots"][4] = "美白"; }), "主界面胶囊不存在：美白"},
        {"slot not text", config_with([](json& c) { c["main_slots"][4] = 5; }), "主界面胶囊不存在：5"},
    };
    for (const auto& c : cases) EXPECT_EQ(preset_message(c.config), c.message) << c.what;
}

TEST(PromptPresets, EditsThatAreAccepted) {
    json renamed = config_with([](json& c) {
        // Slots refer to chips by their current name, so a rename has to change the slot as well.
        // The rename is allowed because the origin stays 智能优化.
        chip_named(c, "智能优化")["name"] = "证件照优化";
        c["main_slots"][0] = " 证件照优化 ";
        // Another version is accepted here and written back as 1, unlike the other settings above,
        // which refuse version 2.
        c["version"] = 7;
        c["extra"] = true;
        chip_named(c, "五官保真")["name"] = repeated("名", 20);
        chip_named(c, "肤色校正")["prompt"] = "  " + repeated("词", 2000) + "  ";
        c["presets"].push_back({{"name", "我的"}, {"prompt", "p"}, {"origin_name", nullptr}, {"x", 1}});
    });
    json config = validate_prompt_preset_config(renamed);
    EXPECT_EQ(config["version"], 1);
    EXPECT_FALSE(config.contains("extra"));
    EXPECT_EQ(config["presets"][0],
              json({{"name", "证件照优化"}, {"prompt", SMART_OPTIMIZATION_PROMPT}, {"origin_name", "智能优化"}}));
    EXPECT_EQ(config["main_slots"][0], "证件照优化");
    // Index 3 is 肤色校正. The limit of 2000 counts characters after trimming, so the four added
    // spaces do not matter.
    EXPECT_EQ(config["presets"][3]["prompt"], repeated("词", 2000));
    // The appended chip follows the 21 defaults at 0 to 20. Its null origin is stored as empty
    // text and its unknown key x is dropped.
    EXPECT_EQ(config["presets"][21], json({{"name", "我的"}, {"prompt", "p"}, {"origin_name", ""}}));
}

TEST(PromptPresets, OriginFollowsTheNameUnlessGiven) {
    // Without an origin key the chip takes its origin from its name when that is the name of a
    // default, so the result equals the untouched library.
    json inferred = config_with([](json& c) { chip_named(c, "去除阴影").erase("origin_name"); });
    json normalised = validate_prompt_preset_config(inferred);
    EXPECT_EQ(chip_named(normalised, "去除阴影")["origin_name"], "去除阴影");
    EXPECT_EQ(normalised, default_prompt_preset_config());

    // Another chip already derives from 去除阴影: the inferred origin repeats it.
    json repeated_origin = config_with([](json& c) {
        // Index 19 is 去除阴影. It has to go before the insertion at index 1, which would shift it to
        // 20. The two chips added here have different names, so only the origin is repeated.
        c["presets"].erase(19);
        c["presets"].insert(c["presets"].begin() + 1,
                            json({{"name", "阴影处理"}, {"prompt", "p"}, {"origin_name", "去除阴影"}}));
        c["presets"].push_back({{"name", "去除阴影"}, {"prompt", "p"}});
    });
    EXPECT_EQ(preset_message(repeated_origin), "默认来源重复：去除阴影");

    // A blank origin makes it the user's own chip.
    repeated_origin["presets"].back()["origin_name"] = "  ";
    json config = validate_prompt_preset_config(repeated_origin);
    EXPECT_EQ(config["presets"].back()["origin_name"], "");
    EXPECT_EQ(validate_prompt_preset_config(config), config);  // a normalised library reads back unchanged
}

TEST(PromptPresets, RestoreOneDefault) {
    json edited = config_with([](json& c) {
        chip_named(c, "自然美颜") = {{"name", "美颜"}, {"prompt", "我的美颜"}, {"origin_name", "自然美颜"}};
        c["main_slots"][1] = "美颜";
    });
    // The chip is found by its origin, not by its present name 美颜. Restoring resets its name and
    // prompt and also renames the slot that pointed to it; otherwise the result could not equal
    // the default library. The requested origin is trimmed first.
    EXPECT_EQ(restore_default_prompt_preset(edited, " 自然美颜 "), default_prompt_preset_config());

    json own_name = edited;
    // This library is valid as it stands, because the derived chip is called 美颜. Restoring would
    // give that chip the name 自然美颜 again, which the user's own chip now holds, so the restore is
    // refused.
    own_name["presets"].push_back({{"name", "自然美颜"}, {"prompt", "p"}, {"origin_name", ""}});
    auto restore = [](const json& config, const json& origin) {
        return message_of<PromptPresetValidationError>([&] { restore_default_prompt_preset(config, origin); });
    };
    EXPECT_EQ(restore(own_name, "自然美颜"), "胶囊名称重名：自然美颜");
    // An unknown default and a null origin give the same message, because neither names a chip of
    // the default library.
    EXPECT_EQ(restore(edited, "美白"), "要恢复的默认胶囊不存在");
    EXPECT_EQ(restore(edited, nullptr), "要恢复的默认胶囊不存在");
    // The chip keeps the name 去除阴影 but no longer derives from it. The default is known, yet no
    // chip here has it as origin, so the message differs from the one for an unknown default.
    json no_derived = config_with([](json& c) { chip_named(c, "去除阴影")["origin_name"] = ""; });
    EXPECT_EQ(restore(no_derived, "去除阴影"), "当前配置中没有这个默认胶囊");
    // The origin is a good one here, so the message comes from checking the library itself:
    // restoring validates its input as well.
    EXPECT_EQ(restore(json::array(), "自然美颜"), "提示词配置格式无效");
}

}  // namespace
}  // namespace fotaro::settings

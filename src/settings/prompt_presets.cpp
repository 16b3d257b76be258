/*
 * Holds the built-in prompt chips and checks, restores and stores the user's library of them. A
 * configuration from outside is rebuilt by validate_prompt_preset_config, which trims texts,
 * settles each chip's origin and drops unknown members; a breach of a rule throws through refuse
 * and nothing of the result is kept. Restoring a default validates first, edits the copy and
 * validates again. The store hands the validator, the text form and the read-back check to its
 * SettingsFile, whose mutex also covers the steps that read and then write.
 */
#include "settings/prompt_presets.h"

#include "core/json_object.h"
#include "settings/field_rules.h"

#include <algorithm>
#include <set>

namespace fotaro::settings {

using nlohmann::ordered_json;

const char* const SMART_OPTIMIZATION_PROMPT =
    "将人物照片优化为专业证件照效果，保留本人真实身份特征、五官比例、脸型、年龄和个人特点，不进行换脸或改变相貌。"
    "自动优化照片清晰度、光线、肤色和整体质感，使人物形象自然、干净、正式。"
    "调整人物构图，使头部居中、肩部自然、比例协调，背景简洁统一，符合标准证件照要求。"
    "轻度优化皮肤质感，减少明显瑕疵，保持真实皮肤纹理，不产生过度美化效果。\n"
    "不改变人物身份，不换脸，不改变五官结构，不改变脸型，不放大眼睛，不缩小鼻子，不改变嘴型，不改变年龄，"
    "不改变性别特征，不改变发际线，不过度磨皮，不塑料皮肤，不浓妆，不添加饰品，不生成多余头发，不改变服装结构，"
    "不出现畸形五官、大小眼、歪嘴、模糊、重影、白边、边缘异常、背景杂乱、水印和文字。";

// The names double as the keys kept in origin_name, so they must stay unique. After a rename,
// validation refuses chips that still carry the old key.
const DefaultPrompt DEFAULT_PROMPTS[21] = {
    {"智能优化", SMART_OPTIMIZATION_PROMPT},
    {"自然美颜", "轻度优化面部肤质，使皮肤自然细腻，保留真实纹理，不改变五官和脸型。"},
    {"五官保真", "保留人物原始五官比例、脸型和身份特征，不进行脸型调整或五官修改。"},
    {"肤色校正", "调整肤色均匀自然，修正偏色问题，保持真实肤色和皮肤质感。"},
    {"祛痘淡印", "去除痘痘、痘印和明显皮肤瑕疵，保留自然皮肤纹理。"},
    {"黑眼圈淡化", "减轻黑眼圈和眼周疲态，使眼部状态自然精神，不改变眼型。"},
    {"油光消除", "去除面部油光和强反光，恢复自然哑光皮肤质感。"},
    {"自然微笑", "调整为自然轻微微笑，嘴角自然上扬，不改变五官结构。"},
    {"严肃表情", "调整为正式自然的证件照表情，保持眼神平视和面部放松。"},
    {"牙齿修复", "优化牙齿颜色和细节，修复轻微瑕疵，保持真实笑容。"},
    {"发型整理", "整理头发凌乱区域，使发型自然整齐，保持原有发型特征。"},
    {"碎发清理", "清除脸部周围杂乱碎发，使面部轮廓更加清晰。"},
    {"去除眼镜", "移除眼镜并自然修复眼部区域，保持原始眼型和神态。"},
    {"眼镜去反光", "保留原有眼镜，减少镜片反光和反射，增强眼部清晰度。"},
    {"去除首饰", "移除饰品。"},
    {"肩线校正", "调整肩部倾斜，使双肩水平自然，保持身体比例。"},
    {"扩展肩部", "补全肩部和服装区域，使证件照构图完整自然。"},
    {"高清修复", "提升照片清晰度，增强五官、头发和服装细节。"},
    {"光线均衡", "调整整体曝光和明暗关系，使面部光线均匀自然。"},
    {"去除阴影", "消除明显面部和背景阴影，保持自然立体感。"},
    {"降噪处理", "去除照片噪点和压缩痕迹，提升画面纯净度。"},
};

// Each entry must equal a name in DEFAULT_PROMPTS, otherwise the default library would fail its
// own validation.
const char* const DEFAULT_MAIN_SLOTS[MAIN_SLOT_COUNT] = {"智能优化",   "自然美颜", "祛痘淡印", "自然微笑", "油光消除",
                                                         "眼镜去反光", "碎发清理", "去除首饰", "光线均衡"};

namespace {

[[noreturn]] void refuse(const std::string& message) { throw PromptPresetValidationError(message); }

// Compares the exact text, so callers trim first. The empty name matches no default and gives
// null.
const DefaultPrompt* find_default(const std::string& name) {
    for (const auto& prompt : DEFAULT_PROMPTS) {
        if (name == prompt.name) return &prompt;
    }
    return nullptr;
}

json chip(const std::string& name, const std::string& prompt, const json& origin_name) {
    return {{"name", name}, {"prompt", prompt}, {"origin_name", origin_name}};
}

// Chips already accepted, for the duplicate checks.
struct SeenChips {
    // Once the last chip is in, the main slots are checked against this set too.
    std::set<std::string> names;
    // Takes only non-empty origins, so several chips of the user's own can share the empty one.
    std::set<std::string> origins;
};

// A missing or null origin derives from the default of the same name, if any;
// a blank one marks a chip of the user's own. A chip of the user's own is kept
// with an empty origin, never null: null would be read back as derived from a
// default of the same name, so a stored library would change on every reload.
std::string origin_of(const json& entry, const std::string& name) {
    json given = member_or_null(entry, "origin_name");
    // For example, a chip named 自然美颜 without an origin_name derives from that default, while one
    // named 美颜 becomes the user's own.
    if (given.is_null()) return find_default(name) ? name : "";
    auto origin = trimmed_text_of(given);
    if (!origin || (!origin->empty() && !find_default(*origin))) refuse("默认来源名称无效");
    return *origin;
}

// A missing name or prompt reads as null and so as empty text, which is refused as empty, not as
// malformed. Other JSON values become text: the number 12 gives the name "12". The limits count
// code points after trimming, so 20 Chinese characters pass although they take 60 bytes.
json normalised_chip(const json& entry, SeenChips& seen) {
    if (!entry.is_object()) refuse("胶囊格式无效");
    auto name = trimmed_text_of(member_or_null(entry, "name"));
    if (!name) refuse("胶囊格式无效");
    if (name->empty()) refuse("胶囊名称不能为空");
    if (text_length(*name) > MAX_NAME_LENGTH) refuse("胶囊名称不能超过 20 个字符");
    auto prompt = trimmed_text_of(member_or_null(entry, "prompt"));
    if (!prompt) refuse("胶囊格式无效");
    if (prompt->empty()) refuse("提示词不能为空");
    if (text_length(*prompt) > MAX_PROMPT_LENGTH) refuse("提示词不能超过 2000 个字符");
    if (!seen.names.insert(*name).second) refuse("胶囊名称重名：" + *name);
    std::string origin = origin_of(entry, *name);
    // One default can have one derived chip at most; restoring relies on it, since it stops at the
    // first chip with the wanted origin.
    if (!origin.empty() && !seen.origins.insert(origin).second) refuse("默认来源重复：" + origin);
    return chip(*name, *prompt, origin);
}

// Expects exactly MAIN_SLOT_COUNT slots, which the caller has checked; only then does a smaller
// number of distinct names prove a repeat. Names are compared trimmed, so "美颜" and " 美颜 " leave 8
// distinct names out of 9 and are refused.
json main_slots(const json& slots, const std::set<std::string>& names) {
    json trimmed = json::array();
    std::set<std::string> distinct;
    for (const json& slot : slots) {
        std::string name = trimmed_text_of(slot).value_or("");
        distinct.insert(name);
        trimmed.push_back(name);
    }
    if (distinct.size() != MAIN_SLOT_COUNT) refuse("主界面胶囊不能重复");
    for (const json& slot : trimmed) {
        // A slot that could not be read as text has become "" and fails here at the latest,
        // because no accepted chip has an empty name.
        if (!names.count(slot.get<std::string>())) refuse("主界面胶囊不存在：" + slot.get<std::string>());
    }
    return trimmed;
}

}  // namespace

json default_prompt_preset_config() {
    json presets = json::array();
    for (const auto& prompt : DEFAULT_PROMPTS) presets.push_back(chip(prompt.name, prompt.prompt, prompt.name));
    json slots = json::array();
    for (const char* slot : DEFAULT_MAIN_SLOTS) slots.push_back(slot);
    return {{"version", CONFIG_VERSION}, {"presets", presets}, {"main_slots", slots}};
}

// The version given is not looked at; the result carries CONFIG_VERSION whatever came in. The
// chips go first because they fill the sets that the origin and main slot checks read.
json validate_prompt_preset_config(const json& config) {
    if (!config.is_object()) refuse("提示词配置格式无效");
    json presets = member_or_null(config, "presets");
    if (!presets.is_array()) refuse("胶囊列表格式无效");
    json slots = member_or_null(config, "main_slots");
    if (!slots.is_array() || slots.size() != MAIN_SLOT_COUNT) refuse("主界面必须包含 9 个胶囊");
    SeenChips seen;
    json chips = json::array();
    for (const json& entry : presets) chips.push_back(normalised_chip(entry, seen));
    if (chips.size() < MAIN_SLOT_COUNT) refuse("胶囊库至少需要 9 个胶囊");
    // Looks at the origin, not the name, so this chip may be renamed but not removed.
    if (!seen.origins.count(SMART_OPTIMIZATION_NAME)) refuse("智能优化是启动默认胶囊，不能删除");
    return {{"version", CONFIG_VERSION}, {"presets", chips}, {"main_slots", main_slots(slots, seen.names)}};
}

json restore_default_prompt_preset(const json& config, const json& origin_name) {
    json restored = validate_prompt_preset_config(config);
    std::string origin = trimmed_text_of(origin_name).value_or("");
    const DefaultPrompt* original = find_default(origin);
    // An empty or missing origin stops here, so the search below cannot pick a chip of the user's
    // own.
    if (!original) refuse("要恢复的默认胶囊不存在");
    json& chips = restored["presets"];
    auto derived = std::find_if(chips.begin(), chips.end(), [&](const json& c) { return c["origin_name"] == origin; });
    if (derived == chips.end()) refuse("当前配置中没有这个默认胶囊");
    // The derived chip may already bear the default's name, but no other chip may, or the restored
    // library would hold that name twice.
    for (auto other = chips.begin(); other != chips.end(); ++other) {
        if (other != derived && (*other)["name"] == original->name)
            refuse(std::string("胶囊名称重名：") + original->name);
    }
    // Copied before the chip is overwritten: slots refer to chips by name, so a slot showing 美颜
    // must be found by that old name and turned into 自然美颜.
    json old_name = (*derived)["name"];
    *derived = chip(original->name, original->prompt, original->name);
    for (json& slot : restored["main_slots"]) {
        if (slot == old_name) slot = original->name;
    }
    return validate_prompt_preset_config(restored);
}

// Expects a normalised configuration, as at() throws on a missing member. The ordered type keeps
// keys as inserted, where plain json would sort them by name. Invalid UTF-8 is replaced in the
// output instead of making dump throw.
std::string prompt_preset_text(const json& config) {
    ordered_json presets = ordered_json::array();
    for (const json& c : config.at("presets")) {
        presets.push_back({{"name", c.at("name")}, {"prompt", c.at("prompt")}, {"origin_name", c.at("origin_name")}});
    }
    ordered_json text = {
        {"version", config.at("version")}, {"presets", presets}, {"main_slots", config.at("main_slots")}};
    return text.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Reads the written temporary file back: only a configuration that passes
// validation may replace the file.
void check_written_config(const std::filesystem::path& temp) {
    auto written = read_json_object(read_file_bytes(temp));
    if (!written) throw std::runtime_error("written prompt preset config does not read back as JSON: " + temp.string());
    validate_prompt_preset_config(*written);
}

}  // namespace

PromptPresetStore::PromptPresetStore(const std::filesystem::path& settings_dir)
    : file_(settings_dir / "prompt_presets.json", validate_prompt_preset_config, prompt_preset_text,
            check_written_config) {}

// Holds the mutex over both reads and the write, so that the content chosen here belongs to one
// step. A main file in any state but valid, a missing one included, leads to the backup and then
// to the defaults.
json PromptPresetStore::load() {
    std::lock_guard lock(file_.mutex());
    StoredContent main = file_.read(file_.path());
    if (main.state == ReadState::valid) return main.value;
    StoredContent backup = file_.read(file_.backup_path());
    json config = backup.state == ReadState::valid ? backup.value : default_prompt_preset_config();
    file_.write(file_.path(), config);
    return config;
}

json PromptPresetStore::save(const json& config) { return file_.save(config); }

json PromptPresetStore::restore_default(const json& origin_name) {
    // load locks the same mutex again on this thread, so it has to be of a kind that one thread
    // can lock repeatedly.
    std::lock_guard lock(file_.mutex());
    return file_.save(restore_default_prompt_preset(load(), origin_name));
}

}  // namespace fotaro::settings

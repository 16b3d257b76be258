#include "generation/api_keys.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/fernet.h"
#include "core/logging.h"
#include "core/random.h"
#include "core/sealed_values.h"
#include "core/text.h"

#include <algorithm>
#include <set>
#include <vector>

namespace fotaro::generation {
namespace {

const char* const DEFAULT_NAME = "RH Key";
const char* const SINGLE_KEY_NAME = "默认 Key";

struct ApiKeyEntry {
    std::string id;
    std::string name;
    std::string value;  // plain, trimmed
    std::string created_at;
    std::string updated_at;
};

// What an operation works on: the stored list with the values opened.
struct ApiKeyRecord {
    std::string selected_id;
    std::vector<ApiKeyEntry> keys;

    ApiKeyEntry* find(std::string_view id) {
        auto found = std::find_if(keys.begin(), keys.end(), [&](const ApiKeyEntry& key) { return key.id == id; });
        return found == keys.end() ? nullptr : &*found;
    }
};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

std::string now_text() { return clock::local_time_text(clock::now()); }

std::string text_member(const ordered_json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The opened value of a token; empty when it cannot be opened (another
// secret.key, a damaged file), which leaves the entry out.
std::string open_token(const std::string& token) {
    try {
        return trimmed(decrypt_value(token));
    } catch (const InvalidToken&) {
        logger().warning("Failed to decrypt API key");
        return "";
    }
}

// The stored token of an entry: key, or encrypted_key in files that used that name.
std::string token_of(const ordered_json& element) {
    std::string token = text_member(element, "key");
    return token.empty() ? text_member(element, "encrypted_key") : token;
}

// An entry stored without a usable id gets one derived from its place and
// token: the same on every read, so the key just listed can be selected,
// renamed or deleted, until a write stores it.
std::string derived_id(std::size_t position, const std::string& token) {
    return sha256_hex(std::to_string(position) + ":" + token).substr(0, 32);
}

std::vector<ApiKeyEntry> read_entries(const ordered_json& config) {
    std::vector<ApiKeyEntry> keys;
    auto list = config.find("api_keys");
    if (list == config.end() || !list->is_array()) return keys;
    std::set<std::string> taken;
    std::size_t position = 0;
    for (const ordered_json& element : *list) {
        ++position;
        if (!element.is_object()) continue;
        std::string token = token_of(element);
        if (token.empty()) continue;
        std::string value = open_token(token);
        if (value.empty()) continue;
        std::string id = trimmed(text_member(element, "id"));
        if (id.empty() || taken.count(id)) id = derived_id(position, token);
        taken.insert(id);
        std::string name = trimmed(text_member(element, "name"));
        if (name.empty()) name = std::string(DEFAULT_NAME) + " " + std::to_string(position);
        keys.push_back({id, name, value, text_member(element, "created_at"), text_member(element, "updated_at")});
    }
    return keys;
}

// The single key of the older settings form, as an entry of the list.
std::vector<ApiKeyEntry> read_single_key(const ordered_json& config) {
    std::string token = text_member(config, "api_key");
    std::string value = token.empty() ? "" : open_token(token);
    if (value.empty()) return {};
    return {{"legacy-" + sha256_hex(value).substr(0, 12), SINGLE_KEY_NAME, value, "", ""}};
}

ApiKeyRecord read_record(const ordered_json& config) {
    ApiKeyRecord record;
    record.keys = read_entries(config);
    if (record.keys.empty()) record.keys = read_single_key(config);
    std::string selected = trimmed(text_member(config, "selected_api_key_id"));
    if (record.find(selected))
        record.selected_id = selected;
    else if (!record.keys.empty())
        record.selected_id = record.keys.front().id;
    return record;
}

// Stores the record, every value sealed anew, keeping config's other members.
void write_record(const ApiKeyRecord& record, ordered_json& config) {
    std::vector<const ApiKeyEntry*> kept;
    for (const ApiKeyEntry& key : record.keys)
        if (!key.value.empty()) kept.push_back(&key);
    auto selected =
        std::find_if(kept.begin(), kept.end(), [&](const ApiKeyEntry* key) { return key->id == record.selected_id; });
    const ApiKeyEntry* active = selected != kept.end() ? *selected : kept.empty() ? nullptr : kept.front();
    ordered_json list = ordered_json::array();
    std::string now = now_text();
    for (const ApiKeyEntry* key : kept) {
        list.push_back({{"id", key->id},
                        {"name", key->name.empty() ? DEFAULT_NAME : key->name},
                        {"key", encrypt_value(key->value)},
                        {"created_at", key->created_at.empty() ? now : key->created_at},
                        {"updated_at", key->updated_at.empty() ? now : key->updated_at}});
    }
    config["api_keys"] = std::move(list);
    config["selected_api_key_id"] = active ? active->id : "";
    if (active)
        config["api_key"] = encrypt_value(active->value);
    else
        config.erase("api_key");
}

// One read-modify-write of config.json; nothing is written when change throws.
void change_record(const std::function<void(ApiKeyRecord&)>& change) {
    update_config([&](ordered_json& config) {
        ApiKeyRecord record = read_record(config);
        change(record);
        write_record(record, config);
    });
}

ApiKeyRecord load_record() { return read_record(load_config()); }

json public_item(const ApiKeyEntry& key, const std::string& selected_id, bool include_value = false) {
    json item = {{"id", key.id},
                 {"name", key.name.empty() ? DEFAULT_NAME : key.name},
                 {"masked", mask_api_key(key.value)},
                 {"selected", key.id == selected_id},
                 {"created_at", key.created_at},
                 {"updated_at", key.updated_at}};
    if (include_value) item["apiKey"] = key.value;
    return item;
}

ApiKeyEntry& find_or_throw(ApiKeyRecord& record, std::string_view id) {
    ApiKeyEntry* key = record.find(id);
    if (!key) throw ApiKeyNotFound();
    return *key;
}

// "RH Key N" with the smallest N that no key is named yet.
std::string unused_default_name(const ApiKeyRecord& record) {
    for (std::size_t n = 1;; ++n) {
        std::string name = std::string(DEFAULT_NAME) + " " + std::to_string(n);
        if (std::none_of(record.keys.begin(), record.keys.end(),
                         [&](const ApiKeyEntry& key) { return key.name == name; }))
            return name;
    }
}

}  // namespace

std::string validate_api_key(std::string_view value) {
    std::string key = trimmed(value);
    if (key.empty()) throw InvalidValue(MESSAGE_KEY_MISSING);
    std::size_t characters = count_code_points(key);
    if (characters < MIN_KEY_CHARACTERS || characters > MAX_KEY_CHARACTERS) throw InvalidValue(MESSAGE_KEY_LENGTH);
    return key;
}

std::string mask_api_key(std::string_view value) {
    std::string key = trimmed(value);
    // Cut at character starts, so a mask never splits a UTF-8 sequence.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < key.size(); ++i)
        if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
    std::size_t characters = starts.size();
    if (characters == 0) return "";
    if (characters <= 10) return key.substr(0, characters > 4 ? starts[4] : key.size()) + "***";
    return key.substr(0, starts[6]) + "***" + key.substr(starts[characters - 4]);
}

std::string get_api_key() {
    ApiKeyRecord record = load_record();
    if (const ApiKeyEntry* key = record.find(record.selected_id)) return key->value;
    return record.keys.empty() ? "" : record.keys.front().value;
}

bool has_api_key() { return !get_api_key().empty(); }

json list_api_keys(bool include_value) {
    ApiKeyRecord record = load_record();
    json items = json::array();
    for (const ApiKeyEntry& key : record.keys) items.push_back(public_item(key, record.selected_id, include_value));
    return items;
}

json add_api_key(std::string_view value, std::string_view name) {
    std::string key_value = validate_api_key(value);
    json item;
    change_record([&](ApiKeyRecord& record) {
        std::string key_name = trimmed(name);
        if (key_name.empty()) key_name = unused_default_name(record);
        std::string now = now_text();
        record.keys.push_back({random::uuid_hex(), key_name, key_value, now, now});
        if (record.selected_id.empty()) record.selected_id = record.keys.back().id;
        item = public_item(record.keys.back(), record.selected_id);
    });
    return item;
}

json update_api_key(std::string_view id, const std::optional<std::string>& name,
                    const std::optional<std::string>& value) {
    std::optional<std::string> new_value;
    if (value) new_value = validate_api_key(*value);
    json item;
    change_record([&](ApiKeyRecord& record) {
        ApiKeyEntry& key = find_or_throw(record, id);
        if (name && !trimmed(*name).empty()) key.name = trimmed(*name);
        if (new_value) key.value = *new_value;
        key.updated_at = now_text();
        item = public_item(key, record.selected_id);
    });
    return item;
}

void delete_api_key(std::string_view id) {
    change_record([&](ApiKeyRecord& record) {
        ApiKeyEntry& key = find_or_throw(record, id);
        bool was_selected = key.id == record.selected_id;
        record.keys.erase(record.keys.begin() + (&key - record.keys.data()));
        if (was_selected) record.selected_id = record.keys.empty() ? "" : record.keys.front().id;
    });
}

void select_api_key(std::string_view id) {
    change_record([&](ApiKeyRecord& record) { record.selected_id = find_or_throw(record, id).id; });
}

void set_api_key(std::string_view value) {
    std::string key_value = validate_api_key(value);
    change_record([&](ApiKeyRecord& record) {
        std::string now = now_text();
        record.keys = {{random::uuid_hex(), SINGLE_KEY_NAME, key_value, now, now}};
        record.selected_id = record.keys.front().id;
    });
}

}  // namespace fotaro::generation

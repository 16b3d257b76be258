#include "generation/api_keys.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/sealed_values.h"
#include "core/storage.h"
#include "core/text.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace fotaro::generation {
namespace {

const std::string KEY_A = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8";  // 36 characters
const std::string KEY_B = "bbbbbbbbbb-22222";
const std::string KEY_C = "cccccccccc-33333";

class ApiKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        forget_fernet_for_tests();
        setup_logging();
        logger().set_stderr_enabled(false);
    }
    void TearDown() override {
        logger().set_stderr_enabled(true);
        forget_fernet_for_tests();
    }
    static std::string id_named(const std::string& name) {
        for (const json& item : list_api_keys())
            if (item["name"] == name) return item["id"];
        return "";
    }
    static std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const json& item : list_api_keys()) result.push_back(item["name"]);
        return result;
    }
    static std::string selected_name() {
        for (const json& item : list_api_keys())
            if (item["selected"] == true) return item["name"];
        return "";
    }
    static std::string config_text() { return read_file_bytes(storage_paths().config_file); }
    static std::string sha256_hex(const std::string& text) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex += "0123456789abcdef"[digest[i] >> 4];
            hex += "0123456789abcdef"[digest[i] & 15];
        }
        return hex;
    }
    testing::ScopedHome home;
    clock::ScopedClock clock_override{[] { return clock::TimePoint(std::chrono::seconds(1'800'000'000)); }};
};

// Each case starts from a fresh config.json and ends by comparing the listing.
TEST_F(ApiKeysTest, OperationsKeepTheListAndTheActiveKey) {
    struct Case {
        const char* what;
        std::function<void()> steps;
        std::vector<std::string> names;
        std::string selected;      // name of the active key
        std::string active_value;  // what get_api_key gives
        bool written = true;       // false when the case wrote config.json by hand, not through a write
    };
    auto store = [](ordered_json config) { save_config(config); };
    const Case cases[] = {
        {"first key becomes active", [] { add_api_key(KEY_A); }, {"RH Key 1"}, "RH Key 1", KEY_A},
        {"second key keeps the first active",
         [] { add_api_key(KEY_A, "a"), add_api_key(KEY_B, "b"); },
         {"a", "b"},
         "a",
         KEY_A},
        {"smallest unused default name",
         [] { add_api_key(KEY_A, "RH Key 1"), add_api_key(KEY_B, "RH Key 3"), add_api_key(KEY_C, "\u3000 "); },
         {"RH Key 1", "RH Key 3", "RH Key 2"},
         "RH Key 1",
         KEY_A},
        {"selecting",
         [] { add_api_key(KEY_A, "a"), add_api_key(KEY_B, "b"), select_api_key(id_named("b")); },
         {"a", "b"},
         "b",
         KEY_B},
        {"deleting the active key activates the first remaining",
         [] {
             add_api_key(KEY_A, "a"), add_api_key(KEY_B, "b"), add_api_key(KEY_C, "c");
             select_api_key(id_named("b"));
             delete_api_key(id_named("b"));
         },
         {"a", "c"},
         "a",
         KEY_A},
        {"deleting the last key", [] { add_api_key(KEY_A, "a"), delete_api_key(id_named("a")); }, {}, "", ""},
        {"single-key save replaces every key",
         [] { add_api_key(KEY_A, "a"), add_api_key(KEY_B, "b"), set_api_key(" " + KEY_C + "\u3000"); },
         {"默认 Key"},
         "默认 Key",
         KEY_C},
        {"a blank new name keeps the old one, a value replaces",
         [] { add_api_key(KEY_A, "a"), update_api_key(id_named("a"), "\u3000", KEY_B); },
         {"a"},
         "a",
         KEY_B},
        {"a new name is trimmed",
         [] { add_api_key(KEY_A, "a"), update_api_key(id_named("a"), " x\u3000", {}); },
         {"x"},
         "x",
         KEY_A,
         false},
        {"older single-key file",
         [&] {
             store({{"api_key", encrypt_value(KEY_A)}});
         },
         {"默认 Key"},
         "默认 Key",
         KEY_A,
         false},
        {"unreadable entries are skipped, positions still counted",
         [&] {
             store({{"api_keys",
                     {5,
                      {{"name", "no key"}},
                      {{"key", "not a token"}},
                      {{"key", encrypt_value("  ")}},
                      {{"encrypted_key", encrypt_value(KEY_B)}},
                      {{"key", encrypt_value(KEY_C)}, {"name", 7}}}}});
         },
         {"RH Key 5", "RH Key 6"},
         "RH Key 5",
         KEY_B,
         false},
        {"an unknown selected id falls back to the first",
         [&] {
             store({{"api_keys", {{{"id", "x"}, {"name", "x"}, {"key", encrypt_value(KEY_A)}}}},
                    {"selected_api_key_id", "gone"}});
         },
         {"x"},
         "x",
         KEY_A,
         false},
        {"the older single key is ignored when the list has keys",
         [&] {
             store({{"api_keys", {{{"id", "x"}, {"name", "x"}, {"key", encrypt_value(KEY_A)}}}},
                    {"api_key", encrypt_value(KEY_B)}});
         },
         {"x"},
         "x",
         KEY_A,
         false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(storage_paths().config_file);
        c.steps();
        EXPECT_EQ(names(), c.names) << c.what;
        EXPECT_EQ(selected_name(), c.selected) << c.what;
        EXPECT_EQ(get_api_key(), c.active_value) << c.what;
        EXPECT_EQ(has_api_key(), !c.active_value.empty()) << c.what;
        if (!c.written) {  // any write stores what was read, the same
            select_api_key(id_named(c.selected));
            EXPECT_EQ(names(), c.names) << c.what;
        }
        ordered_json config = load_config();  // the stored form keeps its invariants
        EXPECT_EQ(config["api_keys"].size(), c.names.size()) << c.what;
        EXPECT_EQ(config.contains("api_key"), !c.names.empty()) << c.what;
        if (config.contains("api_key")) {
            EXPECT_EQ(decrypt_value(config["api_key"].get<std::string>()), c.active_value) << c.what;
        }
        EXPECT_EQ(config["selected_api_key_id"], c.names.empty() ? "" : id_named(c.selected)) << c.what;
    }
}

TEST_F(ApiKeysTest, ValidatesAndMasksByCharacters) {
    struct Case {
        std::string value;
        std::string refusal;  // empty when accepted
        std::string masked;
    };
    const std::string cjk10 = "证件照证件照证件照证";
    const Case cases[] = {
        {"", MESSAGE_KEY_MISSING, ""},
        {" \u3000\t", MESSAGE_KEY_MISSING, ""},
        {"123456789", MESSAGE_KEY_LENGTH, "1234***"},
        {"  123456789\u3000", MESSAGE_KEY_LENGTH, "1234***"},
        {"1234567890", "", "1234***"},
        {"\u3000 1234567890 ", "", "1234***"},
        {"12345678901", "", "123456***8901"},
        {KEY_A, "", "a1b2c3***e7f8"},
        {std::string(512, 'k'), "", "kkkkkk***kkkk"},
        {std::string(513, 'k'), MESSAGE_KEY_LENGTH, "kkkkkk***kkkk"},
        {cjk10, "", "证件照证***"},
        {"证件照证件照证件照", MESSAGE_KEY_LENGTH, "证件照证***"},
        {"abc", MESSAGE_KEY_LENGTH, "abc***"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask_api_key(c.value), c.masked) << c.value;
        if (c.refusal.empty()) {
            EXPECT_EQ(validate_api_key(c.value).size(), std::string(trim_white_space(c.value)).size());
            continue;
        }
        try {
            validate_api_key(c.value);
            ADD_FAILURE() << "accepted " << c.value;
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), c.refusal) << c.value;
        }
    }
    EXPECT_EQ(mask_api_key(KEY_A).size(), 13u);
}

TEST_F(ApiKeysTest, RefusalsAndUnknownIdsWriteNothing) {
    save_config({{"other", {1, 2}}});
    add_api_key(KEY_A, "a");
    const std::string before = config_text();
    EXPECT_THROW(add_api_key("short"), InvalidValue);
    EXPECT_THROW(set_api_key(""), InvalidValue);
    EXPECT_THROW(update_api_key(id_named("a"), "b", "short"), InvalidValue);
    EXPECT_THROW(update_api_key("nope", "b", {}), ApiKeyNotFound);
    EXPECT_THROW(delete_api_key("nope"), ApiKeyNotFound);
    EXPECT_THROW(select_api_key("nope"), ApiKeyNotFound);
    EXPECT_EQ(config_text(), before);
    // Other members stay, in their place.
    EXPECT_EQ(load_config().begin().key(), "other");
    EXPECT_EQ(load_config()["other"], ordered_json({1, 2}));
}

TEST_F(ApiKeysTest, MalformedConfigFailsEveryOperation) {
    write_file_atomic(storage_paths().config_file, "{\"api_keys\": [");
    EXPECT_THROW(list_api_keys(), std::runtime_error);
    EXPECT_THROW(get_api_key(), std::runtime_error);
    EXPECT_THROW(add_api_key(KEY_A), std::runtime_error);
    EXPECT_EQ(config_text(), "{\"api_keys\": [");
}

TEST_F(ApiKeysTest, UpdateStampsTheEntryAndKeepsCreation) {
    json added = add_api_key(KEY_A, "a");
    EXPECT_EQ(added["created_at"], clock::local_time_text(clock::now()));
    const std::string created = added["created_at"];
    clock::ScopedClock ten_minutes_later([] { return clock::TimePoint(std::chrono::seconds(1'800'000'600)); });
    json updated = update_api_key(added["id"].get<std::string>(), std::nullopt, std::nullopt);
    EXPECT_EQ(updated["created_at"], created);
    EXPECT_EQ(updated["updated_at"], clock::local_time_text(clock::now()));
    EXPECT_NE(updated["updated_at"], created);
    EXPECT_EQ(list_api_keys()[0]["updated_at"], updated["updated_at"]);
}

TEST_F(ApiKeysTest, OlderSingleKeyGetsAStableIdThatTheNextWriteStores) {
    save_config({{"api_key", encrypt_value(KEY_A)}});
    const std::string id = list_api_keys()[0]["id"];
    EXPECT_EQ(id, "legacy-" + sha256_hex(KEY_A).substr(0, 12));
    EXPECT_EQ(list_api_keys()[0]["id"], id);
    EXPECT_EQ(list_api_keys()[0]["created_at"], "");
    EXPECT_FALSE(load_config().contains("api_keys"));
    add_api_key(KEY_B, "b");
    ordered_json config = load_config();
    ASSERT_EQ(config["api_keys"].size(), 2u);
    EXPECT_EQ(config["api_keys"][0]["id"], id);
    EXPECT_EQ(config["api_keys"][0]["name"], "默认 Key");
    EXPECT_EQ(config["selected_api_key_id"], id);
}

// An entry without a usable id must keep the id it was listed under, or the
// key just shown could not be selected, renamed or deleted.
TEST_F(ApiKeysTest, EntriesWithoutUsableIdsKeepTheirListedIds) {
    save_config({{"api_keys",
                  {{{"id", "same"}, {"name", "one"}, {"key", encrypt_value(KEY_A)}},
                   {{"id", " same "}, {"name", "two"}, {"key", encrypt_value(KEY_B)}},
                   {{"name", "three"}, {"key", encrypt_value(KEY_C)}}}}});
    json first = list_api_keys();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]["id"], "same");
    const std::regex hex32("[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(first[1]["id"].get<std::string>(), hex32));
    EXPECT_TRUE(std::regex_match(first[2]["id"].get<std::string>(), hex32));
    EXPECT_NE(first[1]["id"], first[2]["id"]);
    EXPECT_EQ(list_api_keys(), first);
    select_api_key(first[1]["id"].get<std::string>());
    update_api_key(first[2]["id"].get<std::string>(), "renamed", std::nullopt);
    EXPECT_EQ(get_api_key(), KEY_B);
    delete_api_key("same");
    json last = list_api_keys();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]["id"], first[1]["id"]);
    EXPECT_EQ(last[1]["id"], first[2]["id"]);
    EXPECT_EQ(last[1]["name"], "renamed");
}

TEST_F(ApiKeysTest, ConcurrentAddsLoseNoKey) {
    constexpr int THREADS = 8, EACH = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i)
                add_api_key("key-" + std::to_string(t) + "-" + std::to_string(i) + "-xxxxxxxx");
        });
    for (auto& thread : threads) thread.join();
    std::set<std::string> ids, values;
    for (const json& item : list_api_keys(true)) ids.insert(item["id"]), values.insert(item["apiKey"]);
    EXPECT_EQ(ids.size(), std::size_t(THREADS * EACH));
    EXPECT_EQ(values.size(), std::size_t(THREADS * EACH));
}

TEST_F(ApiKeysTest, AReplacedSecretKeyHidesOldEntriesAndTheNextWriteDropsThem) {
    add_api_key(KEY_A, "a");
    add_api_key(KEY_B, "b");
    std::filesystem::remove(storage_paths().key_file);
    forget_fernet_for_tests();  // a new process creates a new key
    EXPECT_EQ(list_api_keys(), json::array());
    EXPECT_EQ(get_api_key(), "");
    EXPECT_EQ(load_config()["api_keys"].size(), 2u);
    add_api_key(KEY_C, "c");
    ordered_json config = load_config();
    ASSERT_EQ(config["api_keys"].size(), 1u);
    EXPECT_EQ(config["api_keys"][0]["name"], "c");
    EXPECT_EQ(get_api_key(), KEY_C);
    EXPECT_NE(read_file_bytes(storage_paths().log_file).find("Failed to decrypt API key"), std::string::npos);
}

TEST_F(ApiKeysTest, KeysAreSealedAnewOnEveryWriteAndNeverStoredOrLoggedPlain) {
    add_api_key(KEY_A, "a");
    const std::string first_token = load_config()["api_keys"][0]["key"];
    add_api_key(KEY_B, "b");
    update_api_key(id_named("b"), "bee", KEY_C);
    const std::string second_token = load_config()["api_keys"][0]["key"];
    EXPECT_NE(second_token, first_token);
    EXPECT_EQ(decrypt_value(second_token), KEY_A);
    std::filesystem::remove(storage_paths().key_file);
    forget_fernet_for_tests();
    list_api_keys();  // logs the failed openings
    const std::string stored = config_text() + read_file_bytes(storage_paths().log_file);
    for (const std::string& key : {KEY_A, KEY_B, KEY_C}) EXPECT_EQ(stored.find(key), std::string::npos) << key;
}

TEST_F(ApiKeysTest, ListingGivesTheValueOnlyWhenAsked) {
    add_api_key(KEY_A, "a");
    json item = list_api_keys()[0];
    EXPECT_FALSE(item.contains("apiKey"));
    EXPECT_EQ(item["masked"], "a1b2c3***e7f8");
    EXPECT_EQ(item["selected"], true);
    EXPECT_EQ(list_api_keys(true)[0]["apiKey"], KEY_A);
}

}  // namespace
}  // namespace fotaro::generation

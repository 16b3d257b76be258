#include "update/manifest.h"

#include "support/expect_error.h"
#include "update/update_errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace fotaro::update {
namespace {

using nlohmann::ordered_json;
using testing::error_message;

const std::string FULL_SHA = std::string(32, 'A') + std::string(32, 'b');  // mixed case on purpose
const std::string BASE_317 = std::string(64, '1');
const std::string BASE_316 = std::string(64, '2');

ordered_json patch_object(const std::string& base) {
    return {{"url", "https://updates.example.com/p.xdelta"},
            {"size", 4096},
            {"sha256", std::string(64, 'c')},
            {"algorithm", "xdelta3"},
            {"base_sha256", base},
            {"result_sha256", FULL_SHA}};
}

// A valid manifest; members written in an order unlike the sorted one.
ordered_json valid_document() {
    return {
        {"schema_version", 1},
        {"product", "fotaro-app"},
        {"version", "3.18"},
        {"minimum_supported_version", "3.10"},
        {"mandatory", true},
        {"release_notes", "修复打印问题"},
        {"full", {{"url", " https://updates.example.com/full.exe "}, {"size", 1099511627776}, {"sha256", FULL_SHA}}},
        {"patches", {{"3.17", patch_object(BASE_317)}, {"3.16", patch_object(BASE_316)}}},
    };
}

UpdateManifest parse_text(const std::string& text) { return parse_manifest(decode_manifest_json(text)); }

std::string failure_of(const std::string& text) {
    return error_message<ManifestValidationError>([&] { parse_text(text); });
}

std::string failure_of(const std::function<void(ordered_json&)>& change) {
    ordered_json document = valid_document();
    change(document);
    return failure_of(document.dump());
}

TEST(Manifest, ParsesAValidDocumentIntoRecords) {
    UpdateManifest manifest = parse_text(valid_document().dump());
    EXPECT_EQ(manifest.schema_version(), 1);
    EXPECT_EQ(manifest.product(), "fotaro-app");
    EXPECT_EQ(manifest.version(), "3.18");
    EXPECT_EQ(manifest.minimum_supported_version(), "3.10");
    EXPECT_TRUE(manifest.mandatory());
    EXPECT_EQ(manifest.release_notes(), "修复打印问题");
    EXPECT_EQ(manifest.full().url(), " https://updates.example.com/full.exe ");  // kept as written
    EXPECT_EQ(manifest.full().size(), 1099511627776u);
    EXPECT_EQ(manifest.full().sha256(), std::string(32, 'a') + std::string(32, 'b'));
    ASSERT_EQ(manifest.patches().size(), 2u);
    EXPECT_EQ(manifest.patches()[0].first, "3.17");
    EXPECT_EQ(manifest.patches()[1].first, "3.16");
    const PatchArtifact& patch = manifest.patches()[0].second;
    EXPECT_EQ(patch.algorithm(), "xdelta3");
    EXPECT_EQ(patch.base_sha256(), BASE_317);
    EXPECT_EQ(patch.result_sha256(), manifest.full().sha256());
    EXPECT_EQ(patch.size(), 4096u);
    EXPECT_EQ(manifest.find_patch("3.16")->base_sha256(), BASE_316);
    EXPECT_EQ(manifest.find_patch("3.15"), nullptr);
}

TEST(Manifest, AcceptsEmptyPatchesNotesAndSchemaVersionOneAsFraction) {
    EXPECT_TRUE(parse_text(R"({"schema_version":1.0,"patches":{},"full":{"url":"u","size":1,"sha256":")" +
                           std::string(64, 'f') +
                           R"("},"mandatory":false,"release_notes":"","product":"fotaro-app","version":"1.0.0-rc.1",)"
                           R"("minimum_supported_version":"0.0"})")
                    .patches()
                    .empty());
}

TEST(Manifest, RootChecksInOrder) {
    EXPECT_EQ(failure_of("[]"), "manifest must be an object");
    EXPECT_EQ(failure_of("\"manifest\""), "manifest must be an object");
    EXPECT_EQ(failure_of("{}"), "manifest is missing required field schema_version");
    EXPECT_EQ(failure_of(R"({"extra": 1})"), "manifest has unknown field(s): extra");
    EXPECT_EQ(failure_of([](ordered_json& d) {
                  d["zeta"] = 1;
                  d["Alpha"] = 2;
                  d["schema_version"] = true;
              }),
              "manifest has unknown field(s): Alpha, zeta");
    EXPECT_EQ(failure_of(R"({"schema_version": 1})"), "manifest is missing required field patches");
    EXPECT_EQ(failure_of(R"({"schema_version": 1, "patches": {}})"), "manifest is missing required field full");
    EXPECT_EQ(failure_of([](ordered_json& d) {
                  d.erase("mandatory");
                  d.erase("release_notes");
              }),
              "manifest is missing required field mandatory");
    EXPECT_EQ(failure_of([](ordered_json& d) {
                  d.erase("minimum_supported_version");
                  d["version"] = "x";
              }),
              "version must be a valid semantic or project release version");
    EXPECT_EQ(failure_of([](ordered_json& d) { d.erase("minimum_supported_version"); }),
              "manifest is missing required field minimum_supported_version");
}

TEST(Manifest, FieldRulesAndMessages) {
    using Change = std::function<void(ordered_json&)>;
    const std::pair<Change, std::string> cases[] = {
        {[](auto& d) { d["schema_version"] = true; }, "schema_version must be 1"},
        {[](auto& d) { d["schema_version"] = 2; }, "schema_version must be 1"},
        {[](auto& d) { d["schema_version"] = "1"; }, "schema_version must be 1"},
        {[](auto& d) { d["schema_version"] = 1.5; }, "schema_version must be 1"},
        {[](auto& d) { d["patches"] = ordered_json::array(); }, "patches must be an object"},
        {[](auto& d) { d["patches"]["3"] = patch_object(BASE_317); },
         "patch source version must be a valid semantic or project release version"},
        {[](auto& d) { d["patches"][" "] = patch_object(BASE_317); },
         "patch source version must be a non-empty string"},
        {[](auto& d) { d["patches"]["3.17"] = "p.xdelta"; }, "patches['3.17'] must be an object"},
        {[](auto& d) { d["patches"]["3.17"]["extra"] = 1; }, "patches['3.17'] has unknown field(s): extra"},
        {[](auto& d) {
             d["patches"]["3.17"].erase("algorithm");
             d["patches"]["3.17"].erase("url");
         },
         "patches['3.17'] is missing required field algorithm"},
        {[](auto& d) { d["patches"]["3.17"]["algorithm"] = " "; },
         "patches['3.17'].algorithm must be a non-empty string"},
        {[](auto& d) {
             d["patches"]["3.17"]["algorithm"] = "bsdiff";
             d["patches"]["3.17"]["size"] = 0;
         },
         "patches['3.17'].algorithm must be xdelta3"},
        {[](auto& d) { d["patches"]["3.17"]["algorithm"] = "XDELTA3"; }, "patches['3.17'].algorithm must be xdelta3"},
        {[](auto& d) { d["patches"]["3.17"].erase("url"); }, "patches['3.17'] is missing required field url"},
        {[](auto& d) { d["patches"]["3.17"]["size"] = -1; }, "patches['3.17'].size must be a positive integer"},
        {[](auto& d) { d["patches"]["3.16"]["sha256"] = std::string(63, 'a'); },
         "patches['3.16'].sha256 must be exactly 64 hexadecimal characters"},
        {[](auto& d) { d["patches"]["3.17"]["base_sha256"] = std::string(65, 'a'); },
         "patches['3.17'].base_sha256 must be exactly 64 hexadecimal characters"},
        {[](auto& d) { d["patches"]["3.17"].erase("result_sha256"); },
         "patches['3.17'] is missing required field result_sha256"},
        {[](auto& d) { d["patches"]["3.16"]["result_sha256"] = std::string(64, '9'); },
         "patches['3.16'].result_sha256 must match full.sha256"},
        // The full artifact is checked before the patches are compared with it.
        {[](auto& d) {
             d["patches"]["3.17"]["result_sha256"] = std::string(64, '9');
             d["full"]["size"] = 0;
         },
         "full.size must be a positive integer"},
        {[](auto& d) {
             d["patches"]["3.17"]["result_sha256"] = std::string(64, '9');
             d["mandatory"] = 1;
         },
         "patches['3.17'].result_sha256 must match full.sha256"},
        {[](auto& d) { d["full"] = ordered_json::array(); }, "full must be an object"},
        {[](auto& d) {
             d["full"]["name"] = "x";
             d["full"]["algorithm"] = "xdelta3";
         },
         "full has unknown field(s): algorithm, name"},
        {[](auto& d) { d["full"].erase("sha256"); }, "full is missing required field sha256"},
        {[](auto& d) { d["full"]["url"] = " \t"; }, "full.url must be a non-empty string"},
        {[](auto& d) { d["full"]["url"] = 5; }, "full.url must be a non-empty string"},
        {[](auto& d) { d["full"]["sha256"] = std::string(63, 'a'); },
         "full.sha256 must be exactly 64 hexadecimal characters"},
        {[](auto& d) { d["full"]["sha256"] = std::string(65, 'a'); },
         "full.sha256 must be exactly 64 hexadecimal characters"},
        {[](auto& d) { d["full"]["sha256"] = std::string(63, 'a') + "g"; },
         "full.sha256 must be exactly 64 hexadecimal characters"},
        {[](auto& d) { d["full"]["sha256"] = nullptr; }, "full.sha256 must be exactly 64 hexadecimal characters"},
        {[](auto& d) { d["mandatory"] = "yes"; }, "mandatory must be a boolean"},
        {[](auto& d) { d["mandatory"] = 0; }, "mandatory must be a boolean"},
        {[](auto& d) { d["release_notes"] = nullptr; }, "release_notes must be a string"},
        {[](auto& d) { d["product"] = " "; }, "product must be a non-empty string"},
        {[](auto& d) { d["product"] = 7; }, "product must be a non-empty string"},
        {[](auto& d) { d["product"] = "Fotaro-App"; }, "product must be exactly fotaro-app"},
        {[](auto& d) { d["product"] = "fotaro-app "; }, "product must be exactly fotaro-app"},
        {[](auto& d) { d["version"] = 3.18; }, "version must be a non-empty string"},
        {[](auto& d) { d["version"] = "3.050"; }, "version must be a valid semantic or project release version"},
        {[](auto& d) { d["minimum_supported_version"] = ""; }, "minimum_supported_version must be a non-empty string"},
        {[](auto& d) { d["minimum_supported_version"] = std::string(300, '1'); },
         "minimum_supported_version exceeds the maximum semantic version length"},
    };
    for (const auto& [change, message] : cases) EXPECT_EQ(failure_of(change), message);
}

TEST(Manifest, SizeMustBeAPositiveJsonInteger) {
    for (const char* size : {"0", "-5", "true", "10.5", "1.0", "1e3", "\"10\"", "null", "18446744073709551616"}) {
        ordered_json document = valid_document();
        std::string text = document.dump();
        std::string marker = "\"size\":1099511627776";
        text.replace(text.find(marker), marker.size(), std::string("\"size\":") + size);
        EXPECT_EQ(failure_of(text), "full.size must be a positive integer") << size;
    }
}

TEST(Manifest, DigestsAcceptEitherCaseAndAreStoredLowerCase) {
    ordered_json document = valid_document();
    document["patches"]["3.17"]["base_sha256"] = std::string(64, 'E');
    document["patches"]["3.17"]["result_sha256"] = std::string(32, 'a') + std::string(32, 'B');
    UpdateManifest manifest = parse_text(document.dump());
    EXPECT_EQ(manifest.find_patch("3.17")->base_sha256(), std::string(64, 'e'));
    EXPECT_EQ(manifest.find_patch("3.17")->result_sha256(), manifest.full().sha256());
}

TEST(Manifest, RecordsValidateWhenBuiltDirectly) {
    auto built = [](auto build) { return error_message<ManifestValidationError>(build); };
    EXPECT_EQ(built([] { Artifact("", 1, std::string(64, 'a'), "full"); }), "full.url must be a non-empty string");
    EXPECT_EQ(built([] { Artifact("u", 0, std::string(64, 'a'), "full"); }), "full.size must be a positive integer");
    EXPECT_EQ(built([] { PatchArtifact("u", 1, BASE_316, "zstd", BASE_316, BASE_316); }),
              "patch.algorithm must be xdelta3");
    Artifact full("https://h/f", 10, FULL_SHA);
    PatchArtifact other("https://h/p", 5, BASE_316, "xdelta3", BASE_317, BASE_316);
    EXPECT_EQ(built([&] {
                  UpdateManifest("fotaro-app", "3.18", "3.0", false, "", full, {{"3.17", other}});
              }),
              "patches['3.17'].result_sha256 must match full.sha256");
    EXPECT_EQ(built([&] { UpdateManifest("other", "3.18", "3.0", false, "", full, {}); }),
              "product must be exactly fotaro-app");
    EXPECT_EQ(built([&] { UpdateManifest("fotaro-app", "3.18", "3", false, "", full, {}); }),
              "minimum_supported_version must be a valid semantic or project release version");
}

TEST(Manifest, ChoosePatchNeedsExactSourceVersionAndMatchingBuild) {
    UpdateManifest manifest = parse_text(valid_document().dump());
    EXPECT_EQ(choose_patch(manifest, "3.17", BASE_317)->base_sha256(), BASE_317);
    EXPECT_EQ(choose_patch(manifest, "3.16", BASE_316)->base_sha256(), BASE_316);
    EXPECT_FALSE(choose_patch(manifest, "3.17", BASE_316));    // another build
    EXPECT_FALSE(choose_patch(manifest, "3.17.0", BASE_317));  // no normalisation of the key
    EXPECT_FALSE(choose_patch(manifest, "3.15", BASE_317));
    EXPECT_FALSE(choose_patch(manifest, "3.17", BASE_317.substr(1)));  // 63 digits
    EXPECT_FALSE(choose_patch(manifest, "3.17", ""));

    ordered_json document = valid_document();
    document["patches"]["3.17"]["base_sha256"] = std::string(64, 'd');
    UpdateManifest lettered = parse_text(document.dump());
    EXPECT_TRUE(choose_patch(lettered, "3.17", std::string(64, 'D')));
    EXPECT_FALSE(choose_patch(lettered, "3.17", std::string(63, 'd') + "g"));
}

}  // namespace
}  // namespace fotaro::update

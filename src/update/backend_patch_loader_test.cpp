#include "update/backend_patch_loader.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/digest.h"
#include "core/errors.h"
#include "support/patch_store_testing.h"
#include "support/temp_dir.h"
#include "update_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace fotaro::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::install_patch;
using testing::test_patch_bytes;
using testing::write_signed_manifest;
using testing::write_test_file;

// This pair is an entry of ALLOWED_PATCHES, so with these defaults a refusal has to come from the
// store, the key or the library itself.
constexpr const char* MODULE = "background_engine";
constexpr const char* ENTRY = "gen_bg_image";
// Relative to the version's static folder; cases that swap, move or replace the installed file use
// it.
constexpr const char* PATCH_PATH = "backend/background_engine.so";

// A result is taken when it starts like a PNG.
std::optional<PatchOutput> read_png(const std::string&, PatchOutput&& output) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The eight
    // signature bytes contain no NUL, so the plain literal is compared in full.
    if (output.png.rfind("\x89PNG\r\n\x1a\n", 0) != 0) return std::nullopt;
    return std::move(output);
}
// The test's argument is already JSON text, so the codec hands it on unchanged and the patch and
// the fallback see the same string.
std::string same_text(const std::string& text) { return text; }
const PatchCodec<PatchOutput, std::string> TEXT_CODEC{same_text, read_png};

// The memfd names of this process's open descriptors, one per loaded patch copy.
int loaded_copies(const std::string& memfd_name) {
    // A memfd's link reads like "/memfd:_fotaro_patch_background_engine_<md5> (deleted)", hence
    // the prefix match instead of equality.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor whose link cannot be read is skipped instead of
        // throwing out of the count.
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("/memfd:" + memfd_name, 0) == 0) ++count;
    }
    return count;
}

// An update store with version 3.18 active, signed by the simulator's key.
class BackendPatch : public ::testing::Test {
public:
    // One simulator serves the whole suite. It is static because the static write_manifest signs
    // through it, so it must exist before a test body runs.
    static void SetUpTestSuite() { simulator = new update_sim::Simulator(); }
    static void TearDownTestSuite() {
        delete simulator;
        simulator = nullptr;
    }

    // Puts `variant` at backend/background_engine.so; answers its manifest entry.
    ordered_json install(const std::string& variant, const fs::path& dir) {
        // Installing again in the same folder replaces the file but leaves manifest.json alone.
        // The returned entry describes the new bytes and takes effect only once it is passed to
        // write_manifest.
        return install_patch(dir, MODULE, test_patch_bytes(variant));
    }
    ordered_json install(const std::string& variant) { return install(variant, version_dir); }

    // Writes manifest.json listing `entry`, and its signature.
    static void write_manifest(const ordered_json& entry, const fs::path& dir) {
        // The manifest lists exactly this one entry, so a case that edits the entry first gets a
        // validly signed manifest with wrong content.
        write_signed_manifest(dir, ordered_json::array({entry}),
                              [](const std::string& bytes) { return simulator->sign(bytes); });
    }
    void write_manifest(const ordered_json& entry) { write_manifest(entry, version_dir); }

    // The loader is neither copyable nor movable; returning it works because the unnamed object is
    // built directly in the caller's variable. Its source captures `this`, so the loader must not
    // outlive the fixture.
    BackendPatchLoader make_loader(std::string key) {
        return BackendPatchLoader(
            [this, key]() -> std::optional<ActivePatchFolder> {
                // An empty path stands for "no static version active". `active` is looked up on
                // each request, whereas the key is copied once when the loader is made.
                if (active.empty()) return std::nullopt;
                return ActivePatchFolder{active / "static", key};
            },
            log);
    }

    // Runs gen_bg_image through `loader`; the fallback records its argument.
    PatchOutput call(BackendPatchLoader& loader, const std::string& module = MODULE, const std::string& entry = ENTRY) {
        // The text "builtin" would fail read_png, so an output with that png can only have come
        // from this fallback.
        const std::function<PatchOutput(const std::string&)> builtin = [this](const std::string& arguments) {
            fallback_arguments.push_back(arguments);
            return PatchOutput{"builtin", arguments};
        };
        return loader.call(module, entry, builtin, ARGUMENTS, TEXT_CODEC);
    }

    // The warnings logged while `action` ran.
    template <typename Action>
    std::string warnings_of(Action action) {
        ::testing::internal::CaptureStderr();
        // The action must return normally: GetCapturedStderr ends the capture, and GoogleTest
        // permits only one stderr capture at a time.
        action();
        return ::testing::internal::GetCapturedStderr();
    }

    static inline update_sim::Simulator* simulator = nullptr;
    static inline const std::string ARGUMENTS = R"({"width": 3, "bg_mode": "solid"})";
    fotaro::testing::TempDir dir;
    // Members are initialised in declaration order, so `dir` must stay above `version_dir`, and
    // `version_dir` above `active`.
    fs::path version_dir = dir / "update" / "v3.18";
    fs::path active = version_dir;
    Logger log{"test"};
    // Gains one element per fallback run; an empty list therefore proves that the patch answered
    // each call.
    std::vector<std::string> fallback_arguments;
};

TEST_F(BackendPatch, GoodPatchAnswersFromASealedCopyAndInitialisesOnce) {
    write_manifest(install("good"));
    const std::string memfd_name = "_fotaro_patch_background_engine_" + md5_hex(test_patch_bytes("good"));
    // Counted before the first call, since a copy of the same bytes opened elsewhere in this
    // process would carry the same name.
    const int copies_before = loaded_copies(memfd_name);
    BackendPatchLoader loader = make_loader(simulator->public_key_text());
    std::string warnings = warnings_of([&] {
        for (int i = 0; i < 2; ++i) {
            const PatchOutput output = call(loader);
            EXPECT_EQ(output.png.substr(1, 3), "PNG");
            const nlohmann::json values = nlohmann::json::parse(output.values_json);
            // Compared as parsed JSON, so spacing and member order in the patch's echo do not
            // matter.
            EXPECT_EQ(values["arguments"], nlohmann::json::parse(ARGUMENTS));
            // Stays 1 on the second pass as well: the cached module is used again and init does
            // not run a second time.
            EXPECT_EQ(values["init_calls"], 1);
        }
    });
    EXPECT_EQ(warnings, "");
    EXPECT_TRUE(fallback_arguments.empty());
    // Two calls add one descriptor, and it is still open after the load.
    EXPECT_EQ(loaded_copies(memfd_name), copies_before + 1);

    // The copy that runs is sealed against every change.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string().rfind("/memfd:" + memfd_name, 0) != 0) continue;
        // The entry's file name is the descriptor number, for example 7 for /proc/self/fd/7.
        const int fd = std::stoi(entry.path().filename().string());
        // Equality demands all four seals and no others. F_SEAL_SEAL also blocks later changes to
        // the set, and a failing fcntl returns -1, which cannot match.
        EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    }
}

// A patch whose init ends the program ends only the start that loads it: later
// starts run the built-in and say why, until the update brings another patch.
TEST_F(BackendPatch, APatchThatEndsItsLoadIsNotLoadedByLaterStarts) {
    write_manifest(install("INIT_ABORTS"));
    const fs::path state = dir / "state";
    const auto start = [&] {
        auto loader = std::make_unique<BackendPatchLoader>(
            [this]() -> std::optional<ActivePatchFolder> {
                return ActivePatchFolder{active / "static", simulator->public_key_text()};
            },
            log);
        loader->mark_loads_in(state);
        return loader;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        call(*start());
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const auto loader = start();
        const std::string logged = warnings_of([&] { EXPECT_EQ(call(*loader).png, "builtin"); });
        EXPECT_NE(
            logged.find(" - ERROR - Backend patch background_engine (md5 " + md5_hex(test_patch_bytes("INIT_ABORTS")) +
                        ") disabled: the program ended while loading it"),
            std::string::npos)
            << logged;
    }
    write_manifest(install("good"));
    const auto loader = start();
    EXPECT_EQ(call(*loader).png.substr(1, 3), "PNG");
    EXPECT_FALSE(fs::exists(state / "backend_patch_loading.json"));
}

TEST_F(BackendPatch, CacheKeyIsResolvedPathAndMd5) {
    write_manifest(install("good"));
    const fs::path other = dir / "update" / "v3.19";
    // Both versions hold identical bytes and so the same MD5; only the path half of the cache key
    // differs.
    write_manifest(install("good", other), other);
    const std::string memfd_name = "_fotaro_patch_background_engine_" + md5_hex(test_patch_bytes("good"));
    BackendPatchLoader loader = make_loader(simulator->public_key_text());
    const int copies_before = loaded_copies(memfd_name);
    call(loader);
    call(loader);
    EXPECT_EQ(loaded_copies(memfd_name), copies_before + 1);
    active = other;  // the same bytes at another path load again
    // The count starts from 1 again because the second copy is a separate library with its own
    // state. The descriptor count below shows that a new load really took place.
    EXPECT_EQ(nlohmann::json::parse(call(loader).values_json)["init_calls"], 1);
    EXPECT_EQ(loaded_copies(memfd_name), copies_before + 2);
    EXPECT_TRUE(fallback_arguments.empty());
}

TEST_F(BackendPatch, NothingToPatchRunsTheBuiltinQuietly) {
    BackendPatchLoader loader = make_loader(simulator->public_key_text());
    std::string warnings = warnings_of([&] {
        active.clear();
        EXPECT_EQ(call(loader).png, "builtin");
        active = version_dir;  // a version without backend/
        // No manifest is written here either, yet no warning is expected: an absent patch file is
        // the normal case and must not be reported as a failed verification.
        fs::create_directories(version_dir / "static");
        EXPECT_EQ(call(loader).png, "builtin");
    });
    EXPECT_EQ(warnings, "");
    // One recorded argument for each of the two calls.
    EXPECT_EQ(fallback_arguments, std::vector<std::string>(2, ARGUMENTS));
}

TEST_F(BackendPatch, BuiltinErrorsReachTheCaller) {
    // This variant loads but reports failure when called, which forces the loader on to the
    // fallback.
    write_manifest(install("FAILS"));
    BackendPatchLoader loader = make_loader(simulator->public_key_text());
    const std::function<PatchOutput(const std::string&)> builtin = [](const std::string&) -> PatchOutput {
        throw InvalidValue("built-in refused");
    };
    ::testing::internal::CaptureStderr();
    // call() runs the fallback outside run_patch's try block, so its exception is not turned into
    // a warning. The capture around this only keeps the patch's own warning out of the test
    // output.
    EXPECT_THROW(loader.call(MODULE, ENTRY, builtin, ARGUMENTS, TEXT_CODEC), InvalidValue);
    ::testing::internal::GetCapturedStderr();
}

// Every refusal and failure: the built-in function runs with the caller's
// arguments and the reason is logged.
TEST_F(BackendPatch, RefusalsFallBackToTheBuiltinWithTheSameArguments) {
    struct Case {
        const char* name;
        std::function<void(BackendPatch&)> prepare;
        std::string warning;
        std::string key = "simulator";
        std::string module = MODULE;
        std::string entry = ENTRY;
    };
    const std::string md5_failed = "Rejected backend patch background_engine because md5 verification failed";
    const std::string sha_failed = "Rejected backend patch background_engine because sha256 verification failed";
    const std::vector<Case> cases = {
        {"module off the whitelist", [](BackendPatch& t) { t.write_manifest(t.install("good")); },
         "Rejected backend patch module outside whitelist: other_engine", "simulator", "other_engine"},
        {"md5 mismatch",
         [](BackendPatch& t) {
             ordered_json entry = t.install("good");
             entry["md5"] = md5_hex("other bytes");
             t.write_manifest(entry);
         },
         md5_failed},
        {"md5 missing",
         [](BackendPatch& t) {
             ordered_json entry = t.install("good");
             entry.erase("md5");
             t.write_manifest(entry);
         },
         md5_failed},
        {"no manifest entry",
         [](BackendPatch& t) {
             ordered_json entry = t.install("good");
             entry["path"] = "backend/layout_engine.so";
             t.write_manifest(entry);
         },
         md5_failed},
        {"no stored manifest", [](BackendPatch& t) { t.install("good"); }, md5_failed},
        {"sha256 mismatch",
         [](BackendPatch& t) {
             ordered_json entry = t.install("good");
             entry["sha256"] = sha256_hex("other bytes");
             t.write_manifest(entry);
         },
         sha_failed},
        {"size mismatch",
         [](BackendPatch& t) {
             ordered_json entry = t.install("good");
             entry["size"] = entry["size"].get<std::size_t>() - 1;
             t.write_manifest(entry);
         },
         sha_failed},
        {"size not a number",
         [](BackendPatch& t) {
             ordered_json entry = t.install("good");
             entry["size"] = "many";
             t.write_manifest(entry);
         },
         sha_failed},
        {"file replaced after the apply",
         [](BackendPatch& t) {
             t.write_manifest(t.install("good"));
             write_test_file(t.version_dir / "static" / PATCH_PATH, test_patch_bytes("FAILS"));
         },
         md5_failed},
        {"tampered stored manifest",
         [](BackendPatch& t) {
             t.write_manifest(t.install("good"));
             // Someone who can write the store puts another file and its digests in place.
             const ordered_json entry = t.install("FAILS");
             ordered_json manifest = ordered_json::parse(read_file_bytes(t.version_dir / "manifest.json"));
             manifest["layers"]["backend"]["files"][0] = entry;
             write_test_file(t.version_dir / "manifest.json", manifest.dump(2));
         },
         "Rejected backend patch background_engine: static manifest signature invalid: manifest signature "
         "verification failed"},
        {"signature missing",
         [](BackendPatch& t) {
             t.write_manifest(t.install("good"));
             fs::remove(t.version_dir / "manifest.sig");
         },
         "Rejected backend patch background_engine: static manifest signature missing"},
        {"signature over 4,096 bytes",
         [](BackendPatch& t) {
             t.write_manifest(t.install("good"));
             write_test_file(t.version_dir / "manifest.sig", std::string(4097, 's'));
         },
         "Failed to read backend patch manifest: "},
        {"manifest not JSON",
         [](BackendPatch& t) {
             t.write_manifest(t.install("good"));
             write_test_file(t.version_dir / "manifest.json", "{\"version\": ");
         },
         "Failed to read backend patch manifest: manifest is not valid JSON"},
        {"manifest over 1 MiB",
         [](BackendPatch& t) {
             t.write_manifest(t.install("good"));
             write_test_file(t.version_dir / "manifest.json", std::string(1'048'577, ' '));
         },
         "Failed to read backend patch manifest: "},
        {"no public key", [](BackendPatch& t) { t.write_manifest(t.install("good")); },
         "Rejected backend patch background_engine: update public key missing", ""},
        {"another key", [](BackendPatch& t) { t.write_manifest(t.install("good")); },
         "Rejected backend patch background_engine: static manifest signature invalid: ",
         base64_encode(std::string(32, '\x11'))},
        {"link out of the folder",
         [](BackendPatch& t) {
             const ordered_json entry = t.install("good");
             t.write_manifest(entry);
             const fs::path outside = t.dir / "outside.so";
             fs::rename(t.version_dir / "static" / PATCH_PATH, outside);
             fs::create_symlink(outside, t.version_dir / "static" / PATCH_PATH);
         },
         "Rejected backend patch background_engine outside the update folder: "},
        {"not a regular file",
         [](BackendPatch& t) {
             t.write_manifest(t.install("good"));
             fs::remove(t.version_dir / "static" / PATCH_PATH);
             fs::create_directories(t.version_dir / "static" / PATCH_PATH);
         },
         "Rejected backend patch background_engine that is not a regular file: "},
        {"patch fails", [](BackendPatch& t) { t.write_manifest(t.install("FAILS")); },
         "Backend patch background_engine.gen_bg_image failed, using builtin: status 3: patch refused the arguments"},
        {"no entry point", [](BackendPatch& t) { t.write_manifest(t.install("NO_SYMBOL")); },
         "Backend patch background_engine missing callable gen_bg_image"},
        {"another module's entry point", [](BackendPatch& t) { t.write_manifest(t.install("good")); },
         "Backend patch background_engine missing callable build_layout_image", "simulator", MODULE,
         "build_layout_image"},
        {"init fails", [](BackendPatch& t) { t.write_manifest(t.install("INIT_FAILS")); },
         "Backend patch background_engine failed to load, using builtin: init failed: init refused"},
        {"other interface version", [](BackendPatch& t) { t.write_manifest(t.install("ABI_TWO")); },
         "Backend patch background_engine failed to load, using builtin: interface version 2, expected 1"},
        {"result not a PNG", [](BackendPatch& t) { t.write_manifest(t.install("NOT_PNG")); },
         "Backend patch background_engine.gen_bg_image failed, using builtin: result of the wrong shape"},
        {"patch crashes", [](BackendPatch& t) { t.write_manifest(t.install("CRASHES")); },
         "Backend patch background_engine.gen_bg_image failed, using builtin: ended by signal Segmentation fault"},
        {"patch hangs", [](BackendPatch& t) { t.write_manifest(t.install("HANGS")); },
         "Backend patch background_engine.gen_bg_image failed, using builtin: no answer within 200 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "update");
        fallback_arguments.clear();
        c.prepare(*this);
        BackendPatchLoader loader = make_loader(c.key == "simulator" ? simulator->public_key_text() : c.key);
        loader.set_time_limit(std::chrono::milliseconds(200));
        std::string warnings = warnings_of([&] {
            EXPECT_EQ(call(loader, c.module, c.entry).png, "builtin");
            EXPECT_EQ(call(loader, c.module, c.entry).png, "builtin");  // and again, cached or not
        });
        EXPECT_NE(warnings.find(" - WARNING - " + c.warning), std::string::npos) << warnings;
        EXPECT_EQ(fallback_arguments, std::vector<std::string>(2, ARGUMENTS));
    }
}

}  // namespace
}  // namespace fotaro::update

// The retouch plug-in loader with test plug-ins (test_plugins/test_plugin.c)
// copied into temporary folders: which folders load, the search order and the
// environment, capabilities, calls without a plug-in, checked results, and
// combine_masks.
#include "color_adjustment/retouch_loader.h"

#include "core/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path PLUGINS = FOTARO_TEST_PLUGINS;

// Sets an environment variable for one scope, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

const char* const GOOD_MANIFEST = R"({"id": "manual-retouch", "apiVersion": 1})";

class RetouchLoaderTest : public ::testing::Test {
protected:
    // A folder holding the variant's retouch.so and, when given, plugin.json.
    fs::path plugin_folder(const std::string& name, const std::string& variant,
                           const std::optional<std::string>& manifest = std::nullopt) {
        const fs::path folder = temp_ / name;
        fs::create_directories(folder);
        if (!variant.empty()) fs::copy_file(PLUGINS / variant / RETOUCH_ENTRY_FILE, folder / RETOUCH_ENTRY_FILE);
        if (manifest) write_text(folder / "plugin.json", *manifest);
        return folder;
    }

    // A loader whose own folders are the given ones.
    static RetouchLoader loader_over(std::vector<fs::path> folders) {
        return RetouchLoader([folders] { return folders; });
    }

    testing::TempDir temp_;
    ScopedEnv no_list_{"FOTARO_RETOUCH_MODULE", std::nullopt};
    ScopedEnv not_disabled_{"FOTARO_DISABLE_RETOUCH", std::nullopt};
};

TEST_F(RetouchLoaderTest, WhichFoldersLoad) {
    const struct {
        const char* name;
        const char* variant;  // empty: no entry file
        std::optional<std::string> manifest;
        bool loads;
    } cases[] = {
        {"good with manifest", "good", GOOD_MANIFEST, true},
        {"good without manifest", "good", std::nullopt, true},
        {"manifest with more keys", "good", R"({"apiVersion": 1.0, "id": "manual-retouch", "x": [1]})", true},
        {"no entry file", "", GOOD_MANIFEST, false},
        {"no apply_edit_state", "NO_APPLY", std::nullopt, false},
        {"interface version 2", "ABI_TWO", std::nullopt, false},
        {"init fails", "INIT_FAILS", std::nullopt, false},
        {"unresolved symbol", "UNRESOLVED", std::nullopt, false},
        {"manifest apiVersion 2", "good", R"({"id": "manual-retouch", "apiVersion": 2})", false},
        {"manifest apiVersion text", "good", R"({"id": "manual-retouch", "apiVersion": "1"})", false},
        {"manifest wrong id", "good", R"({"id": "other", "apiVersion": 1})", false},
        {"manifest without id", "good", R"({"apiVersion": 1})", false},
        {"manifest broken", "good", R"({"id": "manual-retouch", )", false},
        {"manifest not an object", "good", R"([1])", false},
        {"manifest too large", "good", std::string(70000, ' ') + GOOD_MANIFEST, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path folder = plugin_folder("case" + std::to_string(index++), c.variant, c.manifest);
        RetouchLoader loader = loader_over({folder});
        const auto module = loader.get_retouch_module();
        EXPECT_EQ(module != nullptr, c.loads) << c.name;
        if (module) {
            EXPECT_EQ(module->folder(), fs::canonical(folder)) << c.name;
        }
    }
    // Not an ELF file.
    const fs::path text = plugin_folder("text", "");
    write_text(text / RETOUCH_ENTRY_FILE, "this is not a shared library\n");
    EXPECT_EQ(loader_over({text}).get_retouch_module(), nullptr);
    EXPECT_EQ(loader_over({temp_ / "missing"}).get_retouch_module(), nullptr);
}

TEST_F(RetouchLoaderTest, CandidateOrder) {
    const fs::path a = plugin_folder("a", ""), b = plugin_folder("b", ""), own = plugin_folder("own", "");
    fs::create_directory_symlink(b, temp_ / "link");
    ScopedEnv home("HOME", temp_.path().string());
    ScopedEnv list("FOTARO_RETOUCH_MODULE", (a.string() + "::  :~/link:~/own:" + a.string()));
    RetouchLoader loader = loader_over({own, temp_ / "own" / ".." / "a", temp_ / "relative-missing"});
    const std::vector<fs::path> expected = {fs::canonical(a), fs::canonical(b), fs::canonical(own),
                                            fs::weakly_canonical(temp_ / "relative-missing")};
    EXPECT_EQ(loader.candidate_paths(), expected);
}

TEST_F(RetouchLoaderTest, BrokenFirstIsRetriedUntilOneIsCached) {
    const fs::path first = plugin_folder("first", "");
    const fs::path second = plugin_folder("second", "");
    ScopedEnv list("FOTARO_RETOUCH_MODULE", first.string() + ":" + second.string());
    RetouchLoader loader = loader_over({});
    EXPECT_EQ(loader.get_retouch_module(), nullptr);
    // Nothing remembers the failure: a plug-in that appears later is loaded.
    fs::copy_file(PLUGINS / "INIT_FAILS" / RETOUCH_ENTRY_FILE, first / RETOUCH_ENTRY_FILE);
    fs::copy_file(PLUGINS / "good" / RETOUCH_ENTRY_FILE, second / RETOUCH_ENTRY_FILE);
    const auto loaded = loader.get_retouch_module();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->folder(), fs::canonical(second));
    // Cached: answered directly even once the first folder would load.
    fs::remove(first / RETOUCH_ENTRY_FILE);
    fs::copy_file(PLUGINS / "good" / RETOUCH_ENTRY_FILE, first / RETOUCH_ENTRY_FILE);
    EXPECT_EQ(loader.get_retouch_module(), loaded);
    // A cached folder that is no longer a candidate is dropped for the others.
    {
        ScopedEnv only_first("FOTARO_RETOUCH_MODULE", first.string());
        const auto other = loader.get_retouch_module();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->folder(), fs::canonical(first));
    }
}

TEST_F(RetouchLoaderTest, APluginThatKillsItsLoadIsPassedOverFromTheNextStart) {
    const fs::path aborts = fs::canonical(plugin_folder("aborts", "INIT_ABORTS"));
    const fs::path good = fs::canonical(plugin_folder("good", "good"));
    const fs::path state = temp_ / "state";
    const auto folders = [=] { return std::vector<fs::path>{aborts, good}; };
    // The first start dies in the plug-in's init and leaves the marker behind.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RetouchLoader(folders, state).get_retouch_module();
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
    ASSERT_TRUE(fs::exists(state / "retouch_loading.json"));
    // Each later start passes it over for the next folder and says why.
    for (int start = 2; start <= 3; ++start) {
        SCOPED_TRACE(start);
        RetouchLoader loader(folders, state);
        const auto loaded = loader.get_retouch_module();
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->folder(), good);
        const JsonValue capabilities = loader.retouch_capabilities();
        EXPECT_EQ(capabilities["manualRetouch"], true);
        EXPECT_EQ(capabilities.value("pluginDisabledReason", ""), RETOUCH_DISABLED_AFTER_CRASH + aborts.string());
    }
    // A replaced plug-in is tried again; a load that finishes leaves no marker.
    fs::remove(aborts / RETOUCH_ENTRY_FILE);
    fs::copy_file(PLUGINS / "good" / RETOUCH_ENTRY_FILE, aborts / RETOUCH_ENTRY_FILE);
    RetouchLoader loader(folders, state);
    const auto loaded = loader.get_retouch_module();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->folder(), aborts);
    EXPECT_FALSE(loader.retouch_capabilities().contains("pluginDisabledReason"));
    EXPECT_FALSE(fs::exists(state / "retouch_loading.json"));
}

TEST_F(RetouchLoaderTest, DisableSwitch) {
    const fs::path folder = plugin_folder("good", "good");
    RetouchLoader loader = loader_over({folder});
    const struct {
        std::optional<std::string> value;
        bool active;
    } cases[] = {{std::nullopt, true}, {" Yes ", false}, {"1", false}, {"ON", false},
                 {"true", false},      {"2", true},      {"", true},   {"no", true}};
    for (const auto& c : cases) {
        ScopedEnv disable("FOTARO_DISABLE_RETOUCH", c.value);
        EXPECT_EQ(loader.get_retouch_module() != nullptr, c.active) << c.value.value_or("(unset)");
        EXPECT_EQ(loader.retouch_capabilities()["manualRetouch"], c.active) << c.value.value_or("(unset)");
    }
}

TEST_F(RetouchLoaderTest, Capabilities) {
    const JsonValue without = {{"manualRetouch", false}, {"neckMask", false}, {"pluginApiVersion", 0}};
    const struct {
        const char* variant;
        JsonValue expected;
    } cases[] = {
        {"good", {{"manualRetouch", true}, {"neckMask", false}, {"pluginApiVersion", 1}, {"pluginVersion", "test-1"}}},
        {"CAPS_MINIMAL",
         {{"manualRetouch", true}, {"neckMask", true}, {"pluginApiVersion", 1}, {"pluginVersion", "unknown"}}},
        {"CAPS_FAIL", without},
        {"CAPS_NO_MANUAL", without},
        {"", without},
    };
    for (const auto& c : cases) {
        RetouchLoader loader = loader_over({plugin_folder(std::string("caps-") + c.variant, c.variant)});
        EXPECT_EQ(loader.retouch_capabilities(), c.expected) << c.variant;
    }
}

BalanceSettings balance_off() { return BalanceSettings(); }

BrushStroke stroke(const char* tool) {
    BrushStroke::Fields fields;
    fields.tool = tool;
    if (std::string(tool) == "clone") fields.source_point = JsonValue::array({0.1, 0.1});
    fields.points = JsonValue::array({JsonValue::array({0.5, 0.5})});
    fields.size = 10;
    fields.feather = 0.5;
    fields.strength = 1;
    return BrushStroke(fields);
}

std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const InvalidValue& error) {
        return std::string("InvalidValue: ") + error.what();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

TEST_F(RetouchLoaderTest, CallsIntoAMissingOrIncompletePlugin) {
    const Image image(8, 6, 3);
    RetouchLoader none = loader_over({});
    EXPECT_EQ(failure_of([&] { none.apply_retouch(image, {}, balance_off(), nullptr, {}, {}); }),
              RETOUCH_NOT_INSTALLED);
    EXPECT_EQ(failure_of([&] { none.rasterize_retouch_mask({stroke("paint")}, 8, 6); }), RETOUCH_NOT_INSTALLED);
    EXPECT_EQ(failure_of([&] { none.module_with("apply_heal"); }), RETOUCH_NOT_INSTALLED);

    RetouchLoader no_rasterizer = loader_over({plugin_folder("no-rasterizer", "NO_RASTERIZER")});
    EXPECT_EQ(failure_of([&] { no_rasterizer.rasterize_retouch_mask({stroke("paint")}, 8, 6); }), RETOUCH_INCOMPATIBLE);
    RetouchLoader good = loader_over({plugin_folder("good", "good")});
    EXPECT_EQ(failure_of([&] { good.module_with("apply_heal"); }), RETOUCH_NOT_INSTALLED);
    EXPECT_EQ(failure_of([&] { good.module_with("rasterize_mask_strokes")->apply_heal(image, nullptr, 1); }),
              RETOUCH_NOT_INSTALLED);
}

TEST_F(RetouchLoaderTest, ResultsAreChecked) {
    RetouchLoader good = loader_over({plugin_folder("good", "good")});
    Image image(4, 2, 4, {10, 20, 30, 40, 50, 60, 70, 80, 1,   2, 3, 4, 5, 6, 7, 8,
                          9,  9,  9,  9,  0,  0,  0,  0,  255, 0, 0, 1, 2, 2, 2, 2});
    // The base render (here a copy) with the red channel inverted once per stroke.
    Image expected = image;
    for (std::size_t i = 0; i < expected.pixel_count(); ++i) expected.data()[i * 4] = 255 - image.data()[i * 4];
    EXPECT_EQ(good.apply_retouch(image, {}, balance_off(), nullptr, {stroke("heal")}, {}), expected);
    EXPECT_EQ(good.apply_retouch(image, {}, balance_off(), nullptr, {stroke("heal"), stroke("clone")}, {}), image);
    // The neck mask: none for no strokes, else the plug-in's mask.
    EXPECT_FALSE(good.rasterize_retouch_mask({}, 4, 2));
    const std::optional<Image> neck = good.rasterize_retouch_mask({stroke("paint")}, 4, 2);
    ASSERT_TRUE(neck);
    EXPECT_EQ(*neck, Image(4, 2, 1, std::vector<std::uint8_t>(8, 255)));

    RetouchLoader malformed = loader_over({plugin_folder("malformed", "MALFORMED")});
    EXPECT_EQ(failure_of([&] { malformed.apply_retouch(image, {}, balance_off(), nullptr, {}, {}); }),
              "retouch plug-in apply_edit_state returned a malformed image");
    // A grey image is refused before the plug-in is called.
    EXPECT_EQ(failure_of([&] { good.apply_retouch(Image(4, 2, 1), {}, balance_off(), nullptr, {}, {}); }),
              "InvalidValue: image must be RGB or RGBA");
}

TEST_F(RetouchLoaderTest, ProcessWidePassThroughs) {
    const fs::path folder = plugin_folder("good", "good");
    const Image image(8, 6, 3);
    {
        ScopedEnv disable("FOTARO_DISABLE_RETOUCH", "1");
        EXPECT_EQ(failure_of([&] { apply_heal(image, nullptr, 1); }), RETOUCH_NOT_INSTALLED);
        EXPECT_EQ(retouch_capabilities()["manualRetouch"], false);
    }
    ScopedEnv list("FOTARO_RETOUCH_MODULE", folder.string());
    EXPECT_EQ(retouch_capabilities()["manualRetouch"], true);
    EXPECT_EQ(failure_of([&] { apply_heal(image, nullptr, 1); }), RETOUCH_NOT_INSTALLED);  // not exported
    EXPECT_EQ(rasterize_mask_strokes({stroke("paint")}, 8, 6)->channels(), 1);
    EXPECT_EQ(apply_edit_state(image, {}, balance_off(), nullptr, {stroke("heal")}).pixel(0, 0)[0], 255);
}

TEST(CombineMasks, UnionOfMasks) {
    const Image a(3, 1, 1, {0, 100, 200});
    const Image b(3, 1, 1, {50, 50, 250});
    EXPECT_FALSE(combine_masks({}));
    EXPECT_EQ(*combine_masks({a}), a);
    EXPECT_EQ(*combine_masks({a, b}), Image(3, 1, 1, {50, 100, 250}));
    EXPECT_EQ(failure_of([&] { combine_masks({a, Image(2, 1, 1)}); }), "InvalidValue: mask sizes must match");
    EXPECT_EQ(failure_of([&] {
                  combine_masks({a, Image(3, 1, 3)});
              }),
              "InvalidValue: masks must be 8-bit single-channel images");
}

}  // namespace
}  // namespace fotaro

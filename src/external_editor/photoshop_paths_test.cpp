#include "external_editor/photoshop_paths.h"

#include "core/atomic_file.h"
#include "core/storage.h"
#include "external_editor/photoshop_config.h"
#include "external_editor/wine_prefix.h"
#include "support/photoshop_test_support.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;
using testing::make_wine_prefix;
using testing::ScopedEnv;
using testing::write_script;
using testing::write_text;

// A home of its own, no WINEPREFIX, and editors searched for in the test's bin folder alone.
class PhotoshopPaths : public ::testing::Test {
protected:
    fs::path home_path(const fs::path& child) { return home.path() / child; }

    fotaro::testing::ScopedHome home;
    ScopedEnv env{{{"WINEPREFIX", std::nullopt}, {"PATH", (home.path() / "bin").string()}}};
    testing::ScopedEditorSearch editors{home.path() / "bin"};
};

TEST(WinePrefix, UnescapesRegistryText) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"(C:\\Program Files\\)", R"(C:\Program Files\)"},
        {R"(say \"hi\")", R"(say "hi")"},
        {R"(\x8bc1\x4ef6\x7167.png)", "证件照.png"},
        {R"(\xe9t\xe9)", "été"},
        {R"(tab\there)", "tab\there"},
        {R"(\xzz)", "xzz"},
        {R"(end\)", R"(end\)"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_registry_text(c.text), c.expected) << c.text;
}

TEST_F(PhotoshopPaths, ReadsDirectSubkeysOfAKeyIgnoringCase) {
    make_wine_prefix(home_path("prefix"));
    auto entries =
        read_registry_subkeys(home_path("prefix/system.reg"), "SOFTWARE\\adobe\\PHOTOSHOP", "applicationpath");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subkey, "130.0");
    EXPECT_EQ(entries[0].value, "C:\\Program Files\\Adobe\\Adobe Photoshop 2021\\");
    EXPECT_EQ(entries[1].subkey, "140.0.1");
    EXPECT_EQ(entries[1].value, "c:\\program files\\ADOBE\\Adobe Photoshop 2023\\");
    EXPECT_TRUE(read_registry_subkeys(home_path("prefix/missing.reg"), "Software", "x").empty());
}

TEST_F(PhotoshopPaths, TranslatesPathsThroughTheDriveLinks) {
    const auto made = make_wine_prefix(home_path("prefix"));
    const fs::path prefix = home_path("prefix");
    EXPECT_EQ(unix_path_in_prefix(prefix, "C:\\PROGRAM FILES\\adobe\\adobe photoshop 2023\\photoshop.exe"),
              prefix / "dosdevices/c:/Program Files/Adobe/Adobe Photoshop 2023/Photoshop.exe");
    EXPECT_EQ(unix_path_in_prefix(prefix, "C:\\Program Files\\Nothing"), std::nullopt);
    EXPECT_EQ(unix_path_in_prefix(prefix, "D:\\x"), std::nullopt);
    EXPECT_EQ(unix_path_in_prefix(prefix, "relative\\x"), std::nullopt);

    write_text(home_path("photos/证件照 1.png"), "x");
    const std::string home_text = fs::canonical(home.path()).string();
    std::string expected = "Z:" + home_text + "/photos/证件照 1.png";
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(windows_path_in_prefix(prefix, home_path("photos/证件照 1.png")), expected);
    EXPECT_EQ(windows_path_in_prefix(prefix, made.photoshop_2023),
              "C:\\Program Files\\Adobe\\Adobe Photoshop 2023\\Photoshop.exe");
    // Without drive links, C: is drive_c and everything else Z:.
    write_text(home_path("bare/drive_c/users/a.png"), "x");
    EXPECT_EQ(unix_path_in_prefix(home_path("bare"), "c:\\USERS\\A.PNG"), home_path("bare/drive_c/users/a.png"));
    EXPECT_EQ(windows_path_in_prefix(home_path("bare"), "/tmp/a b.png"), "Z:\\tmp\\a b.png");
}

TEST_F(PhotoshopPaths, FindsWinePhotoshopsNewestFirstThenNativeEditors) {
    const auto made = make_wine_prefix(home_path("prefix"));
    ScopedEnv prefix_env{{{"WINEPREFIX", home_path("prefix").string()}}};
    // The same prefix again as ~/.wine is not listed twice.
    fs::create_directory_symlink(home_path("prefix"), home_path(".wine"));
    make_wine_prefix(home_path(".local/share/wineprefixes/second"));
    write_script(home_path("bin/gimp"), "exit 0\n");
    write_text(home_path("bin/krita"), "not executable");
    write_script(home_path(".local/share/flatpak/exports/bin/org.kde.krita"), "exit 0\n");

    const fs::path second = home_path(".local/share/wineprefixes/second/drive_c/Program Files/Adobe");
    const std::vector<std::string> expected = {
        fs::canonical(made.photoshop_2023).string(),
        fs::canonical(made.photoshop_2021).string(),
        fs::canonical(made.photoshop_2024).string(),
        fs::canonical(second / "Adobe Photoshop 2023/Photoshop.exe").string(),
        fs::canonical(second / "Adobe Photoshop 2021/Photoshop.exe").string(),
        fs::canonical(second / "Adobe Photoshop 2024/PHOTOSHOP.EXE").string(),
        home_path("bin/gimp").string(),
        home_path(".local/share/flatpak/exports/bin/org.kde.krita").string(),
    };
    EXPECT_EQ(find_photoshop_paths(), expected);
}

TEST_F(PhotoshopPaths, FindsNothingOnABareMachine) { EXPECT_TRUE(find_photoshop_paths().empty()); }

// Without the test folders the program's own search reads PATH: an editor in
// its first folder comes first, whatever else the machine has installed.
TEST(PhotoshopPathsSearch, ReadsPathWithoutTestFolders) {
    fotaro::testing::ScopedHome home;
    write_script(home.path() / "bin/gimp", "exit 0\n");
    ScopedEnv env{{{"WINEPREFIX", std::nullopt}, {"PATH", (home.path() / "bin").string() + ":/usr/bin"}}};
    const std::vector<std::string> found = find_photoshop_paths();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), (home.path() / "bin/gimp").string());
}

TEST_F(PhotoshopPaths, TestsPathsAsWindowsOrNativePrograms) {
    write_text(home_path("p/PhotoshopPortable.exe"), "MZ");
    write_text(home_path("p/photoshop.bat"), "@echo off");
    write_script(home_path("p/run-photoshop.bat"), "exit 0\n");
    write_script(home_path("p/EDIT.CMD"), "exit 0\n");
    write_text(home_path("p/editor.exe"), "MZ");
    write_script(home_path("p/my-editor.sh"), "exit 0\n");
    fs::create_directories(home_path("p/Photoshop.exe.d"));
    fs::create_directories(home_path("p/folder"));
    const struct {
        std::string path;
        bool valid;
    } cases[] = {
        {home_path("p/PhotoshopPortable.exe").string(), true},
        {home_path("p/photoshop.bat").string(), false},      // neither .exe nor executable
        {home_path("p/run-photoshop.bat").string(), false},  // executable, but a batch file
        {home_path("p/EDIT.CMD").string(), false},
        {home_path("p/editor.exe").string(), false},  // a Windows program, but not Photoshop
        {home_path("p/missing/Photoshop.exe").string(), false},
        {home_path("p/my-editor.sh").string(), true},
        {home_path("p/folder").string(), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_photoshop_path(c.path), c.valid) << c.path;
}

// Shells, interpreters and launchers would run an image's text as commands:
// none is an editor, by its own name, a versioned name or a link's target.
TEST_F(PhotoshopPaths, RefusesShellsInterpretersAndLaunchers) {
    for (const char* name :
         {"sh",    "bash", "dash",       "zsh",     "BusyBox", "python3", "python3.12", "python3-dbg",
          "pypy3", "perl", "perl5.36.0", "ruby3.1", "node",    "php8.2",  "lua5.4",     "tclsh8.6",
          "awk",   "sed",  "env",        "xargs",   "nohup",   "sudo",    "wine",       "ld-linux-x86-64.so.2"})
        write_script(home_path(std::string("refused/") + name), "exit 0\n");
    for (const char* name : {"editor", "gimp-2.10", "my-editor.sh", "shotwell"})
        write_script(home_path(std::string("own/") + name), "exit 0\n");
    write_text(home_path("own/readme"), "not a program");
    fs::create_directories(home_path("links"));
    fs::create_symlink(home_path("refused/bash"), home_path("links/innocent-editor"));
    fs::create_symlink("/bin/sh", home_path("links/editor"));
    for (const auto& entry : fs::directory_iterator(home_path("refused")))
        EXPECT_FALSE(is_valid_photoshop_path(entry.path().string())) << entry.path();
    const struct {
        std::string path;
        bool valid;
    } cases[] = {
        {"/bin/sh", false},
        {"/usr/bin/env", false},
        {home_path("links/innocent-editor").string(), false},     // a link to bash
        {home_path("links/editor").string(), false},              // a link to the system's shell
        {home_path("links/bash").string(), false},                // missing
        {fs::relative(home_path("own/editor")).string(), false},  // relative: looked up elsewhere
        {home_path("own/readme").string(), false},                // not executable
        {home_path("own").string(), false},                       // a folder
        {home_path("own/editor").string(), true},
        {home_path("own/gimp-2.10").string(), true},
        {home_path("own/my-editor.sh").string(), true},  // a script of the user's own, named so
        {home_path("own/shotwell").string(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_photoshop_path(c.path), c.valid) << c.path;
    EXPECT_TRUE(is_script_interpreter("/no/such/folder/python3"));
    EXPECT_FALSE(is_script_interpreter(home_path("own/editor")));
}

TEST_F(PhotoshopPaths, StartsWindowsProgramsThroughWine) {
    const auto made = make_wine_prefix(home_path("prefix"));
    write_text(home_path("cache/a.png"), "x");
    const EditorCommand wine = editor_command(made.photoshop_2023, home_path("cache/a.png"));
    std::string image = "Z:" + fs::canonical(home_path("cache/a.png")).string();
    std::replace(image.begin(), image.end(), '/', '\\');
    EXPECT_EQ(wine.argv, (std::vector<std::string>{"wine", made.photoshop_2023.string(), image}));
    EXPECT_EQ(wine.env, (std::map<std::string, std::string>{{"WINEPREFIX", home_path("prefix").string()}}));

    // A portable program outside any prefix runs in the default one.
    write_text(home_path("tools/PhotoshopPortable.exe"), "MZ");
    const EditorCommand portable = editor_command(home_path("tools/PhotoshopPortable.exe"), home_path("cache/a.png"));
    EXPECT_EQ(portable.env.at("WINEPREFIX"), home_path(".wine").string());

    const EditorCommand native = editor_command("/usr/bin/gimp", home_path("cache/a.png"));
    EXPECT_EQ(native.argv, (std::vector<std::string>{"/usr/bin/gimp", home_path("cache/a.png").string()}));
    EXPECT_TRUE(native.env.empty());
}

TEST(PhotoshopVersions, KeysAreTheFirstFourDigitRuns) {
    EXPECT_EQ(detail::version_key("140.0.1"), (std::vector<unsigned long long>{140, 0, 1}));
    EXPECT_EQ(detail::version_key("v25.1 (x64) build 7.2"), (std::vector<unsigned long long>{25, 1, 64, 7}));
    EXPECT_EQ(detail::version_key("CC"), std::vector<unsigned long long>{});
    EXPECT_GT(detail::version_key("140.0.1"), detail::version_key("140.0"));
    EXPECT_GT(detail::version_key("140.0"), detail::version_key("130.0"));
}

TEST_F(PhotoshopPaths, ConfigLoadsOnlyATextPath) {
    const fs::path file = home_path("photoshop.json");
    const PhotoshopConfig config(file);
    EXPECT_EQ(config.load(), "");
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"path": "  /opt/editor  "})", "/opt/editor"},
        {R"({"path": 5})", ""},
        {R"(["/opt/editor"])", ""},
        {R"({"path": "/opt/editor")", ""},
        {"{\"path\": \"" + std::string(MAX_CONFIG_FILE_BYTES, 'a') + "\"}", ""},
    };
    for (const auto& c : cases) {
        write_text(file, c.text);
        EXPECT_EQ(config.load(), c.expected) << c.text.substr(0, 40);
    }
}

TEST_F(PhotoshopPaths, ConfigSavesSortedUtf8WithLineFeeds) {
    const PhotoshopConfig config(home_path("data/photoshop.json"));
    fs::create_directories(home_path("data"));
    config.save("  /opt/证件照/editor ");
    EXPECT_EQ(read_file_bytes(home_path("data/photoshop.json")), "{\n  \"path\": \"/opt/证件照/editor\"\n}\n");
    EXPECT_EQ(config.load(), "/opt/证件照/editor");
    EXPECT_EQ(std::distance(fs::directory_iterator(home_path("data")), fs::directory_iterator()), 1);
}

TEST_F(PhotoshopPaths, ResolvingSavesADetectedEditorOnlyWhenNoneIsSavedAndNeverReplacesOne) {
    EXPECT_EQ(detail::resolve_photoshop_executable(), "");
    EXPECT_FALSE(fs::exists(storage_paths().photoshop_config_file));

    write_script(home_path("bin/gimp"), "exit 0\n");
    EXPECT_EQ(detail::resolve_photoshop_executable(), home_path("bin/gimp").string());
    EXPECT_EQ(photoshop_config().load(), home_path("bin/gimp").string());

    write_script(home_path("own/editor"), "exit 0\n");
    photoshop_config().save(home_path("own/editor").string());
    EXPECT_EQ(detail::resolve_photoshop_executable(), home_path("own/editor").string());
    EXPECT_EQ(photoshop_config().load(), home_path("own/editor").string());

    // A saved editor that is gone or unusable is never replaced by a detected
    // one behind the user's back (the caller refuses it).
    for (const std::string& saved : {home_path("own/missing").string(), std::string("/bin/sh")}) {
        photoshop_config().save(saved);
        EXPECT_EQ(detail::resolve_photoshop_executable(), saved);
        EXPECT_EQ(photoshop_config().load(), saved);
    }
}

}  // namespace
}  // namespace fotaro::external_editor

#include "core/output_names.h"

#include "core/atomic_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

TEST(OutputNames, SafeBatchNames) {
    const std::string long_stem(120, 'a');
    const std::string long_chinese = [] {
        std::string text;
        for (int i = 0; i < 120; ++i) text += "照";
        return text;
    }();
    struct Case {
        std::string requested;
        std::string source;
        std::optional<std::string> format_extension;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"../a/b/证件:照?.PNG", "/r/x.png", std::nullopt, "证件_照_.png"},
        {"con.txt", "/r/x.png", std::nullopt, "_con.png"},
        {"COM1.backup.jpg", "/r/x.png", std::nullopt, "_COM1.backup.jpg"},
        {"", "/r/photo.webp", ".jpg", "photo.jpg"},
        {"", "/r/photo.WEBP", std::nullopt, "photo.webp"},
        {"a", "/r/photo.JPEG", std::nullopt, "a.jpeg"},
        {"a", "/r/photo", std::nullopt, "a.png"},
        {"a.gif", "/r/photo.jpg", std::nullopt, "a.png"},
        {"a.png", "/r/photo.jpg", ".jpg", "a.jpg"},
        {"dir\\sub\\b.jpg", "/r/x.png", std::nullopt, "b.jpg"},
        {"a<>\"|*b\t\001c.png", "/r/x.png", std::nullopt, "a_b_c.png"},
        {" . name . .png", "/r/x.png", std::nullopt, "name.png"},
        {"...png", "/r/x.png", std::nullopt, "png.png"},  // leading dots belong to the stem
        {"... .png", "/r/x.png", std::nullopt, "证件照.png"},
        {"???.png", "/r/x.png", std::nullopt, "_.png"},
        {"", "", std::nullopt, "证件照.png"},
        {"nul", "/r/x.png", std::nullopt, "_nul.png"},
        {"lpt9.x.png", "/r/x.png", std::nullopt, "_lpt9.x.png"},
        {"COM10.png", "/r/x.png", std::nullopt, "COM10.png"},
        {"console.png", "/r/x.png", std::nullopt, "console.png"},
        {long_stem + ".png", "/r/x.png", std::nullopt, std::string(100, 'a') + ".png"},
        // Cut by bytes too, to whole characters: 242 bytes of stem before ".png"
        // leave room for "_1000" and a "_" in front within 255 bytes.
        {long_chinese + ".png", "/r/x.png", std::nullopt, long_chinese.substr(0, 240) + ".png"},
        {"a" + long_chinese + ".png", "/r/x.png", std::nullopt, "a" + long_chinese.substr(0, 240) + ".png"},
        {"abc" + long_chinese + ".png", "/r/x.png", std::nullopt, "abc" + long_chinese.substr(0, 237) + ".png"},
        {"abc" + long_chinese, "/r/x.png", ".jpeg", "abc" + long_chinese.substr(0, 237) + ".jpeg"},
        // a stray byte counts as one character and is never split from what follows
        {"\xff" + long_chinese + ".png", "/r/x.png", std::nullopt, "\xff" + long_chinese.substr(0, 240) + ".png"},
        {std::string(99, 'a') + " 照照照照照照.png", "/r/x.png", std::nullopt, std::string(99, 'a') + ".png"},
    };
    for (const Case& c : cases) {
        const std::string name = safe_batch_output_name(c.requested, c.source, c.format_extension);
        EXPECT_EQ(name, c.expected) << c.requested;
        EXPECT_LE(name.size(), MAX_FILE_NAME_BYTES - UNIQUE_SUFFIX_BYTES) << c.requested;
    }
}

TEST(OutputNames, UniquePathsCountUpFromTwo) {
    testing::TempDir dir;
    EXPECT_EQ(unique_output_path(dir.path(), "a.png"), dir / "a.png");
    write_file_atomic(dir / "a.png", "1");
    write_file_atomic(dir / "a_2.png", "2");
    EXPECT_EQ(unique_output_path(dir.path(), "a.png"), dir / "a_3.png");
    fs::create_directory(dir / "b");
    EXPECT_EQ(unique_output_path(dir.path(), "b"), dir / "b_2");
    fs::create_symlink(dir / "missing", dir / "dangling.png");  // an entry all the same
    EXPECT_EQ(unique_output_path(dir.path(), "dangling.png"), dir / "dangling_2.png");
}

TEST(OutputNames, ExtensionsSplitLikeFileNames) {
    struct Case {
        std::string name, stem, extension;
    } cases[] = {{"a.png", "a", ".png"}, {"a.b.JPG", "a.b", ".JPG"}, {".profile", ".profile", ""},
                 {"..a", "..a", ""},     {"a.", "a", "."},           {"noext", "noext", ""}};
    for (const Case& c : cases) {
        auto [stem, extension] = split_extension(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(extension, c.extension) << c.name;
    }
}

}  // namespace
}  // namespace fotaro

#include "output/batch_folder.h"

#include "core/atomic_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fotaro::output {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
    return entries;
}

TEST(BatchFolder, AppearsWholeUnderItsNameWhenPutInPlace) {
    testing::TempDir parent;
    {
        BatchFolder folder(parent / "out");
        ASSERT_EQ(entries_of(parent.path()).size(), 1u);
        EXPECT_TRUE(entries_of(parent.path())[0].filename().string().starts_with(".out."));  // hidden while filled
        EXPECT_EQ(folder.add_file("a.png", "1").filename(), "a.png");
        EXPECT_EQ(folder.add_file("a.png", "2").filename(), "a_2.png");
        folder.put_in_place();
    }
    EXPECT_EQ(entries_of(parent.path()), std::vector<fs::path>{parent / "out"});
    EXPECT_EQ(read_file_bytes(parent / "out" / "a.png"), "1");
    EXPECT_EQ(read_file_bytes(parent / "out" / "a_2.png"), "2");
}

TEST(BatchFolder, NeverReplacesAFolderThatAppearedMeanwhileAndLeavesNothing) {
    testing::TempDir parent;
    {
        BatchFolder folder(parent / "out");
        folder.add_file("a.png", "1");
        fs::create_directory(parent / "out");  // empty: rename(2) would replace it
        EXPECT_THROW(folder.put_in_place(), std::runtime_error);
    }
    EXPECT_EQ(entries_of(parent.path()), std::vector<fs::path>{parent / "out"});
    EXPECT_TRUE(entries_of(parent / "out").empty());
}

TEST(BatchFolder, AnUnfinishedFolderIsRemoved) {
    testing::TempDir parent;
    {
        BatchFolder folder(parent / "out");
        folder.add_file("a.png", "1");
    }
    EXPECT_TRUE(entries_of(parent.path()).empty());
}

}  // namespace
}  // namespace fotaro::output

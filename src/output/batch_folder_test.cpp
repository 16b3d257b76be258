#include "output/batch_folder.h"

#include "core/atomic_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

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

// The file systems (ntfs-3g, exFAT under FUSE) that cannot rename without replacing.
int rename_noreplace_unsupported(const char*, const char*) {
    errno = EINVAL;
    return -1;
}

struct ScopedRenameWithoutNoreplace {
    ScopedRenameWithoutNoreplace() { detail::set_rename_noreplace_for_tests(rename_noreplace_unsupported); }
    ~ScopedRenameWithoutNoreplace() { detail::set_rename_noreplace_for_tests(nullptr); }
};

TEST(BatchFolder, WithoutNoreplaceTheNameIsClaimedFirstAndNothingIsReplaced) {
    ScopedRenameWithoutNoreplace without;
    testing::TempDir parent;
    {
        BatchFolder folder(parent / "out");
        folder.add_file("a.png", "1");
        folder.put_in_place();
    }
    EXPECT_EQ(entries_of(parent.path()), std::vector<fs::path>{parent / "out"});
    EXPECT_EQ(read_file_bytes(parent / "out" / "a.png"), "1");
    {
        BatchFolder folder(parent / "taken");
        folder.add_file("b.png", "2");
        fs::create_directory(parent / "taken");  // empty: a plain rename(2) would replace it
        try {
            folder.put_in_place();
            ADD_FAILURE() << "put in place over a folder that appeared meanwhile";
        } catch (const BatchFolderError& error) {
            EXPECT_EQ(error.error(), EEXIST);
        }
    }
    EXPECT_TRUE(entries_of(parent / "taken").empty());
    EXPECT_EQ(entries_of(parent.path()).size(), 2u);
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

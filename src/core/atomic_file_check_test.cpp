#include "core/atomic_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace fotaro {
namespace {
namespace fs = std::filesystem;

TEST(AtomicFileCheck, SeesTheWrittenBytesBeforeTheReplace) {
    testing::TempDir dir;
    fs::path target = dir / "data.json";
    write_file_atomic(target, "old");
    std::string seen;
    write_file_atomic(target, "new", fs::perms::owner_read | fs::perms::owner_write, [&](const fs::path& temp) {
        EXPECT_EQ(temp.parent_path(), dir.path());
        EXPECT_EQ(read_file_bytes(target), "old");  // not replaced yet
        seen = read_file_bytes(temp);
    });
    EXPECT_EQ(seen, "new");
    EXPECT_EQ(read_file_bytes(target), "new");
}

TEST(AtomicFileCheck, AFailedCheckKeepsTheOldFileAndRemovesTheTemporaryOne) {
    testing::TempDir dir;
    fs::path target = dir / "data.json";
    write_file_atomic(target, "old");
    auto refuse = [](const fs::path&) { throw std::runtime_error("refused"); };
    EXPECT_THROW(write_file_atomic(target, "new", fs::perms::owner_read | fs::perms::owner_write, refuse),
                 std::runtime_error);
    EXPECT_EQ(read_file_bytes(target), "old");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace fotaro

/*
 * Checks which files a clean-up pass deletes, first through the name test alone and then with real
 * files in the program's folders. The second test sorts paths into gone and kept while creating
 * them, runs one pass and compares the disk with both lists. Ages are set by back-dating files, so
 * nothing has to wait.
 */
#include "core/cleanup.h"

#include "core/atomic_file.h"
#include "core/storage.h"
#include "support/scoped_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace fotaro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file last changed `age` ago.
void make_file(const fs::path& path, std::chrono::seconds age) {
    std::ofstream(path, std::ios::binary) << "partial";
    const auto changed = std::chrono::system_clock::now() - age;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(changed.time_since_epoch());
    timespec times[2];
    // utimensat takes the access time first and the modification time second; both get the same
    // value, and the clean-up looks at the second.
    for (timespec& time : times) {
        time.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
        time.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
    }
    // With AT_SYMLINK_NOFOLLOW a link gets the time itself, so the link made below is old enough
    // to go and is spared only for its type.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Cleanup, TemporaryNamesAreThoseOfTheAtomicWrites) {
    fs::path written;
    // The callback is used just to capture the name. The temporary file has been renamed by the
    // time the name is tested, which needs no file.
    write_file_atomic(fs::temp_directory_path() / "fotaro-cleanup-name-check", "x", fs::perms::owner_read,
                      [&](const fs::path& temp) { written = temp; });
    fs::remove(fs::temp_directory_path() / "fotaro-cleanup-name-check");
    EXPECT_TRUE(is_temp_file_name(written.filename().string())) << written;
    EXPECT_TRUE(is_temp_file_name(temp_file_for("/some/secret.key").filename().string()));
    // The second name is what a target itself called ".0123456789ab.tmp" would get: just the last
    // 17 characters are matched as the tail.
    for (const char* name :
         {".config.json.0123456789ab.tmp", "..0123456789ab.tmp.0123456789ab.tmp", ".a.ffffffffffff.tmp"})
        EXPECT_TRUE(is_temp_file_name(name)) << name;
    // Each name breaks one part of the form: no leading dot, an empty target name, upper-case
    // digits, 11 or 13 digits instead of 12, a further ending, a wrong separator, no digits, or an
    // upper-case ending.
    for (const char* name : {"config.json.0123456789ab.tmp", "..0123456789ab.tmp", ".a.0123456789AB.tmp",
                             ".a.0123456789a.tmp", ".a.0123456789abc.tmp", ".a.0123456789ab.tmp.bak",
                             ".a-0123456789ab.tmp", ".notes.tmp", ".a.0123456789ab.TMP"})
        EXPECT_FALSE(is_temp_file_name(name)) << name;
}

// Stale temporary files go from every folder atomic writes use; fresh ones, a
// user's files of similar names, links and folders stay.
TEST(Cleanup, APassRemovesOnlyStaleTemporaryFiles) {
    testing::ScopedHome home;
    const StoragePaths& paths = storage_paths();
    // With a limit of 10 minutes these are 11 and 9 minutes, one on each side and far enough away
    // that a slow test run does not tip the fresh files over.
    const auto stale = STALE_TEMP_FILE_AGE + 1min;
    const auto fresh = STALE_TEMP_FILE_AGE - 1min;
    std::vector<fs::path> gone, kept;
    for (const fs::path& dir :
         {paths.writable_dir, paths.upload_dir, paths.cache_dir, paths.results_dir, paths.settings_dir}) {
        gone.push_back(temp_file_for(dir / "config.json"));
        make_file(gone.back(), stale);
        kept.push_back(temp_file_for(dir / "history.json"));
        make_file(kept.back(), fresh);
        // These are old enough to be removed, so only their names can save them.
        for (const char* user_file : {".notes.txt.tmp", "photo.0123456789ab.tmp", ".photo.0123456789AB.tmp",
                                      ".photo.0123456789ab.tmp.bak", "config.json"}) {
            kept.push_back(dir / user_file);
            make_file(kept.back(), stale);
        }
    }
    // A link of the temporary form stays, and so does what it points to.
    const fs::path target = home.path() / ".elsewhere.0123456789ab.tmp";
    make_file(target, stale);
    fs::create_symlink(target, paths.writable_dir / ".link.0123456789ab.tmp");
    make_file(paths.writable_dir / ".link.0123456789ab.tmp", stale);
    kept.push_back(target);
    kept.push_back(paths.writable_dir / ".link.0123456789ab.tmp");
    // The name matches but the type does not, so the regular-file test has to spare it.
    fs::create_directory(paths.results_dir / ".folder.0123456789ab.tmp");
    kept.push_back(paths.results_dir / ".folder.0123456789ab.tmp");
    // Below the program's folders nothing is looked at.
    fs::create_directory(paths.results_dir / "user");
    kept.push_back(temp_file_for(paths.results_dir / "user" / "a.png"));
    make_file(kept.back(), stale);

    run_cleanup_pass();

    // symlink_status looks at the link itself; plain exists would follow it and report on its
    // target instead.
    for (const fs::path& path : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
}

}  // namespace
}  // namespace fotaro

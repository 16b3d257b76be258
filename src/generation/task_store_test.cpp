#include "generation/task_store.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "generation/task_routes.h"
#include "support/local_https_server.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TaskCleanUp : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        clear_tasks_for_tests();
    }
    void TearDown() override {
        clear_tasks_for_tests();
        RouteTest::TearDown();
    }
    static void put(const std::string& id, const std::string& state, std::optional<double> finished_ago,
                    double created_ago = 0, const std::string& photo = "") {
        const double now = clock::now_seconds();
        TaskRecord record;
        record.task_id = id;
        record.state = state;
        record.created_at = now - created_ago;
        if (finished_ago) record.finished_at = now - *finished_ago;
        record.upload_path = photo;
        std::lock_guard lock(task_store_lock());
        task_records()[id] = record;
    }
    static bool known(const std::string& id) { return copy_task(id).has_value(); }
    static fs::path file_aged(const fs::path& file, std::chrono::seconds age) {
        write_file_atomic(file, "bytes");
        fs::last_write_time(file, fs::file_time_type::clock::now() - age);
        return file;
    }
};

TEST_F(TaskCleanUp, StatusForgetsFinishedTasksAfterAnHour) {
    testing::RunningFrame frame{register_task_routes};
    put("recent", STATE_SUCCESS, 59 * 60);
    put("old", STATE_FAILED, 61 * 60);
    put("running", STATE_PROCESSING, std::nullopt, 5 * 3600);
    EXPECT_EQ(frame.client().Get("/api/status/recent")->status, 200);
    EXPECT_EQ(frame.client().Get("/api/status/old")->status, 404);
    EXPECT_EQ(frame.client().Get("/api/status/running")->status, 200);
}

// Every state short of SUCCESS, FAILED and CANCELLED counts as running.
TEST_F(TaskCleanUp, RunningTasksAreThoseNotYetEnded) {
    EXPECT_EQ(running_task_count(), 0);
    const std::pair<const char*, bool> states[] = {
        {STATE_PENDING, true},  {STATE_QUEUED, true},   {STATE_PROCESSING, true}, {STATE_FINALIZING, true},
        {STATE_RETRYING, true}, {STATE_SUCCESS, false}, {STATE_FAILED, false},    {STATE_CANCELLED, false},
    };
    int running = 0;
    for (const auto& [state, counts] : states) {
        put(state, state, counts ? std::nullopt : std::optional<double>(1.0));
        running += counts ? 1 : 0;
        EXPECT_EQ(running_task_count(), running) << state;
    }
}

TEST_F(TaskCleanUp, StaleTasksGoWithTheirPhotos) {
    const fs::path uploads = storage_paths().upload_dir;
    const fs::path old_photo = file_aged(uploads / "old.png", 0s);
    const fs::path kept_photo = file_aged(uploads / "kept.png", 0s);
    put("old", STATE_CANCELLED, 61 * 60, 0, old_photo.string());
    put("never-finished", STATE_FAILED, std::nullopt, 2 * 3600);
    put("recent", STATE_SUCCESS, 59 * 60, 0, kept_photo.string());
    put("running", STATE_RETRYING, std::nullopt, 5 * 3600);
    EXPECT_EQ(clean_up_stale_tasks(), 2);
    EXPECT_FALSE(known("old"));
    EXPECT_FALSE(known("never-finished"));
    EXPECT_TRUE(known("recent"));
    EXPECT_TRUE(known("running"));
    EXPECT_FALSE(fs::exists(old_photo));
    EXPECT_TRUE(fs::exists(kept_photo));
}

TEST_F(TaskCleanUp, OrphanPhotosAndOldCachedResults) {
    const fs::path uploads = storage_paths().upload_dir;
    const std::string hex(32, 'a');
    const fs::path orphan = file_aged(uploads / (hex + "_a.png"), 2h);
    const fs::path in_use = file_aged(uploads / (std::string(32, 'b') + "_b.png"), 2h);
    const fs::path young = file_aged(uploads / (std::string(32, 'c') + "_c.png"), 30min);
    const fs::path foreign = file_aged(uploads / "notes.png", 2h);
    put("task", STATE_PROCESSING, std::nullopt, 0, in_use.string());
    EXPECT_EQ(clean_up_orphan_uploads(), 1);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(in_use));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(foreign));

    const fs::path cache = storage_paths().cache_dir;
    const fs::path eight_days = file_aged(cache / "old.png", 8 * 24h);
    const fs::path six_days = file_aged(cache / "new.png", 6 * 24h);
    EXPECT_EQ(clean_up_cached_results(), 1);
    EXPECT_FALSE(fs::exists(eight_days));
    EXPECT_TRUE(fs::exists(six_days));
}

TEST_F(TaskCleanUp, CachedResultsAreNamedByDigestAndReused) {
    EXPECT_EQ(fs::path(cached_result_path("abc")).filename(), "900150983cd24fb0d6963f7d28e17f72.png");
    // A cached file is taken as it is, without asking the network.
    const std::string unreachable = "https://unreachable.invalid/x.png";
    write_file_atomic(cached_result_path(unreachable), "cached");
    EXPECT_EQ(download_and_cache_image(unreachable), cached_result_path(unreachable));
    // Only public HTTPS is fetched; anything else gives nothing (and reaches nobody).
    testing::ScopedOutboundPolicy release{
        testing::release_rule_test_policy({{"example.com", {*parse_ip_address("93.184.216.34")}}})};
    EXPECT_EQ(download_and_cache_image("http://example.com/x.png"), "");
    EXPECT_EQ(download_and_cache_image("https://127.0.0.1/x.png"), "");
    EXPECT_FALSE(fs::exists(cached_result_path("http://example.com/x.png")));
}

}  // namespace
}  // namespace fotaro::generation

#include "generation/history.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/storage.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

class History : public testing::RouteTest {
protected:
    static json entry(const std::string& id, json urls = json::array()) {
        return {{"id", id},
                {"task_id", id},
                {"time", "2024-05-01 08:30:00"},
                {"params", json::object()},
                {"result_urls", std::move(urls)}};
    }
    static fs::path cached(const std::string& name) {
        const fs::path file = storage_paths().cache_dir / name;
        write_file_atomic(file, "image");
        return file;
    }
    testing::RunningFrame frame{register_history_routes};
};

TEST_F(History, KeepsTheNewestHundredNewestFirst) {
    for (int i = 0; i <= 100; ++i) add_history_entry(entry("t" + std::to_string(i)));
    const json history = get_history();
    ASSERT_EQ(history.size(), MAX_HISTORY_ENTRIES);
    EXPECT_EQ(history.front()["id"], "t100");
    EXPECT_EQ(history.back()["id"], "t1");
    // Two-space indentation, non-ASCII written as it is.
    add_history_entry(entry("照片"));
    const std::string text = read_file_bytes(storage_paths().history_file);
    EXPECT_EQ(text.substr(0, 6), "[\n  {\n");
    EXPECT_NE(text.find("照片"), std::string::npos);
}

TEST_F(History, ListsResultsForDisplayAndCreationTimes) {
    const fs::path image = storage_paths().cache_dir / "abc.png";
    add_history_entry({{"id", "old"}, {"time", "not a time"}, {"results", {"/x/old.png", 5, "https://h/o.png"}}});
    add_history_entry({{"id", "given"}, {"time", "2024-05-01 08:30:00"}, {"created_at", 7}, {"extra", "kept"}});
    add_history_entry(entry("new", {image.string(), "https://cdn.example/r.png", nullptr}));
    clock::ScopedClock clock_override([] { return clock::TimePoint(std::chrono::seconds(1700000000)); });

    auto answer = frame.client().Get("/api/history");
    ASSERT_EQ(answer->status, 200);
    const json listed = testing::body_of(answer);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["results"], json({"/api/result-image/abc.png", "https://cdn.example/r.png"}));
    std::tm local{};
    local.tm_year = 124, local.tm_mon = 4, local.tm_mday = 1, local.tm_hour = 8, local.tm_min = 30;
    local.tm_isdst = -1;
    EXPECT_EQ(listed[0]["created_at"], static_cast<double>(std::mktime(&local)));
    EXPECT_EQ(listed[1]["created_at"], 7);
    EXPECT_EQ(listed[1]["extra"], "kept");
    EXPECT_EQ(listed[1]["results"], json::array());
    EXPECT_EQ(listed[2]["results"], json({"/api/result-image/old.png", "https://h/o.png"}));
    EXPECT_EQ(listed[2]["created_at"], 1700000000.0);
}

TEST_F(History, DeletingAnEntryDeletesItsCachedImagesOnly) {
    const fs::path mine = cached("mine.png");
    const fs::path other = cached("other.png");
    const fs::path outside = storage_paths().writable_dir / "outside.png";
    write_file_atomic(outside, "keep");
    add_history_entry(entry("b", {other.string()}));
    add_history_entry(entry("a", {mine.string(), outside.string(), "https://cdn.example/r.png"}));

    auto answer = frame.client().Delete("/api/history/a");
    EXPECT_EQ(testing::body_of(answer), json({{"success", true}}));
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(other));
    ASSERT_EQ(get_history().size(), 1u);

    answer = frame.client().Delete("/api/history/missing");
    EXPECT_EQ(testing::body_of(answer), json({{"success", true}}));
    EXPECT_EQ(get_history().size(), 1u);

    answer = frame.client().Delete("/api/history");
    EXPECT_EQ(testing::body_of(answer), json({{"success", true}}));
    EXPECT_EQ(get_history(), json::array());
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(History, AMalformedFileIsMovedAsideWhenAdding) {
    write_file_atomic(storage_paths().history_file, "[{\"id\": ");
    EXPECT_THROW(get_history(), std::runtime_error);
    EXPECT_EQ(frame.client().Get("/api/history")->status, 500);

    clock::ScopedClock clock_override([] { return clock::TimePoint(std::chrono::seconds(1700000000)); });
    add_history_entry(entry("fresh"));
    ASSERT_EQ(get_history().size(), 1u);
    int aside = 0;
    for (const auto& file : fs::directory_iterator(storage_paths().writable_dir)) {
        const std::string name = file.path().filename().string();
        if (name.rfind("history.json.bad-", 0) == 0) {
            ++aside;
            EXPECT_EQ(name.size(), std::string("history.json.bad-YYYYmmdd-HHMMSS").size());
            EXPECT_EQ(read_file_bytes(file.path()), "[{\"id\": ");
        }
    }
    EXPECT_EQ(aside, 1);
}

TEST_F(History, ConcurrentAddsAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) add_history_entry(entry(std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(get_history().size(), 80u);
}

TEST(HistoryTime, ReadsOnlyTheExactLocalForm) {
    EXPECT_TRUE(detail::local_time_seconds("2024-05-01 08:30:00"));
    for (const char* bad : {"2024-05-01", "2024-05-01 08:30:00x", "2024-13-01 08:30:00", "", "2024-05-01T08:30:00"})
        EXPECT_FALSE(detail::local_time_seconds(bad)) << bad;
}

}  // namespace
}  // namespace fotaro::generation

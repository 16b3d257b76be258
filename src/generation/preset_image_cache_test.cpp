#include "generation/preset_image_cache.h"

#include "core/clock.h"

#include <gtest/gtest.h>

namespace fotaro::generation {
namespace {

class PresetImageCacheTest : public ::testing::Test {
protected:
    static std::shared_ptr<const std::string> bytes(const char* text) {
        return std::make_shared<const std::string>(text);
    }

    double now = 1'800'000'000;
    clock::ScopedClock clock_override{[this] {
        return clock::TimePoint(
            std::chrono::duration_cast<clock::TimePoint::duration>(std::chrono::duration<double>(now)));
    }};
    PresetImageCache cache;
};

TEST_F(PresetImageCacheTest, ALaterStoreOfTheSameAddressReplacesItInPlace) {
    cache.store("a", bytes("first"), "image/png");
    for (int i = 1; i < static_cast<int>(PRESET_IMAGE_CACHE_ENTRIES); ++i)
        cache.store("u" + std::to_string(i), bytes("x"), "image/png");
    now += 10;
    // Two requests downloaded "a"; the later one's picture counts, and the full
    // cache keeps every other entry.
    cache.store("a", bytes("second"), "image/webp");
    EXPECT_EQ(cache.size(), PRESET_IMAGE_CACHE_ENTRIES);
    ASSERT_TRUE(cache.find("u1"));
    const auto found = cache.find("a");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->data, "second");
    EXPECT_EQ(found->mime, "image/webp");
    EXPECT_EQ(found->cached_at, now);
    // Still the oldest-inserted entry: the next new address evicts it.
    cache.store("new", bytes("y"), "image/png");
    EXPECT_FALSE(cache.find("a"));
    EXPECT_TRUE(cache.find("new"));
}

TEST_F(PresetImageCacheTest, StaleEntriesGoWhenAskedFor) {
    cache.store("a", bytes("p"), "image/png");
    now += PRESET_IMAGE_FRESH_SECONDS - 0.5;
    EXPECT_TRUE(cache.find("a"));
    now += 0.5;
    EXPECT_FALSE(cache.find("a"));
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace fotaro::generation

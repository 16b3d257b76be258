#include "update/post_update.h"

#include "core/atomic_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace fotaro::update {
namespace {

TEST(PostUpdate, ReleaseVersionsMatchAfterFillingWithZeros) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"3.17", "3.17.0", true}, {" 3.17.0 ", "3.17", true},   {"3", "3.0.0", true},        {"03.17", "3.17", true},
        {"3.18", "3.17", false},  {"3.17-beta", "3.17", false}, {"3.17.0.0", "3.17", false}, {"", "3.17", false},
        {"3..17", "3.17", false}, {"3.17.", "3.17", false},     {"v3.17", "3.17", false},
    };
    for (const auto& [a, b, same] : cases) EXPECT_EQ(same_release_version(a, b), same) << a << " / " << b;
}

TEST(PostUpdate, ParsesTheInternalArgumentsAndIgnoresOthers) {
    const InternalUpdateArgs parsed = parse_internal_update_args(
        {"--x", "--post-update", "0123", "--rollback-notice", "--expected-version", "3.17", "--health-file"});
    EXPECT_EQ(parsed.post_update, "0123");
    EXPECT_EQ(parsed.expected_version, "3.17");
    EXPECT_FALSE(parsed.health_file);
    EXPECT_TRUE(parsed.rollback_notice);
}

TEST(PostUpdate, WritesTheHealthFileOnlyForItsOwnVersion) {
    fotaro::testing::TempDir folder;
    const std::string health = (folder / "deep" / "health.json").string();
    InternalUpdateArgs args{"0123", "3.18", health, false};
    EXPECT_FALSE(acknowledge_post_update(args, "3.17"));
    args.post_update = "";
    args.expected_version = "3.17.0";
    EXPECT_FALSE(acknowledge_post_update(args, "3.17"));
    EXPECT_FALSE(std::filesystem::exists(health));
    args.post_update = "0123";
    EXPECT_TRUE(acknowledge_post_update(args, "3.17"));
    EXPECT_EQ(read_file_bytes(health),
              R"({"healthy":true,"pid":)" + std::to_string(::getpid()) + R"(,"update_id":"0123","version":"3.17.0"})");
}

}  // namespace
}  // namespace fotaro::update

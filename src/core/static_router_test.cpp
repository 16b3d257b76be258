#include "core/static_router.h"

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/storage.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fotaro {
namespace {
namespace fs = std::filesystem;
using testing::RunningFrame;

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        logger().set_stderr_enabled(false);
    }
    void TearDown() override {
        logger().set_stderr_enabled(true);
        set_override_dir(std::nullopt);
        set_active_static_dir_source({});
        ::unsetenv("FOTARO_DISABLE_STATIC_OVERRIDE");
    }
    testing::ScopedHome home;
};

class StaticTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        override_dir = home.path() / "override";
        fs::create_directories(override_dir);
        std::ofstream(override_dir / "app.js") << "// override";
        std::ofstream(override_dir / "index.html") << "<p>override index</p>";
        std::ofstream(home.path() / "secret.txt") << "secret";
    }
    fs::path override_dir;
};

void expect_no_cache(const httplib::Result& result) {
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(result->get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(result->get_header_value("Expires"), "0");
}

TEST_F(StaticTest, OverrideFolderWinsFileByFile) {
    set_override_dir(override_dir);
    RunningFrame running(register_static_routes);
    auto script = running.client().Get("/static/app.js");
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->body, "// override");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    expect_no_cache(script);
    auto style = running.client().Get("/static/style.css");
    EXPECT_EQ(style->status, 200);
    EXPECT_EQ(style->body, read_file_bytes(storage_paths().static_dir / "style.css"));
    EXPECT_EQ(style->get_header_value("Content-Type"), "text/css; charset=utf-8");
    expect_no_cache(style);
    EXPECT_EQ(running.client().Get("/static/missing.js")->status, 404);
}

TEST_F(StaticTest, PathsNeverLeaveTheirFolder) {
    set_override_dir(override_dir);
    fs::create_directory_symlink(home.path(), override_dir / "link");
    RunningFrame running(register_static_routes);
    for (const char* path : {"/static/../config.json", "/static/../secret.txt", "/static/link/secret.txt",
                             "/static/%2e%2e/secret.txt", "/static//etc/passwd", "/static/..%2f..%2fsecret.txt"}) {
        auto result = running.client().Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 404) << path;
        EXPECT_EQ(result->body.find("secret"), std::string::npos) << path;
    }
}

TEST_F(StaticTest, IndexComesFromTheActiveUpdateUnlessDisabled) {
    set_active_static_dir_source([this] { return OptionalPath(override_dir); });
    RunningFrame running(register_static_routes);
    auto page = running.client().Get("/");
    EXPECT_EQ(page->body, "<p>override index</p>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    expect_no_cache(page);
    ::setenv("FOTARO_DISABLE_STATIC_OVERRIDE", "1", 1);
    EXPECT_EQ(running.client().Get("/")->body, read_file_bytes(storage_paths().static_dir / "index.html"));
}

}  // namespace
}  // namespace fotaro

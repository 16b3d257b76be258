/*
 * Drives the static routes over real HTTP against a running frame and checks which folder answers,
 * with which headers, status and bytes. The fixture prepares an override folder holding only
 * app.js and index.html, so a request for another name has to fall through to the program's own
 * static folder. Tests choose the override either directly or through the active-update source,
 * both of which are process-wide and are therefore reset after each test. Later tests cover
 * refused paths, byte ranges and the way answers held in memory follow the disk.
 */
#include "core/static_router.h"

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/storage.h"
#include "support/raw_http.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace fotaro {
namespace {
namespace fs = std::filesystem;
using testing::raw_request;
using testing::request_text;
using testing::RunningFrame;

class StaticTest : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        override_dir = home.path() / "override";
        fs::create_directories(override_dir);
        std::ofstream(override_dir / "app.js") << "// override";
        std::ofstream(override_dir / "index.html") << "<p>override index</p>";
        // Sits one level above the override folder, so a single ".." or a link to the home would
        // reach it.
        std::ofstream(home.path() / "secret.txt") << "secret";
    }
    // The override, the source and the variable outlive the fixture; left set, they would steer
    // the next test's requests to this test's folder.
    void TearDown() override {
        RouteTest::TearDown();
        set_override_dir(std::nullopt);
        set_active_static_dir_source({});
        ::unsetenv("FOTARO_DISABLE_STATIC_OVERRIDE");
    }
    fs::path override_dir;
};

// Needs a request that got an answer, because the result is dereferenced unchecked.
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
    // The override has no style.css, so the body must equal the shipped file byte for byte.
    EXPECT_EQ(style->body, read_file_bytes(storage_paths().static_dir / "style.css"));
    EXPECT_EQ(style->get_header_value("Content-Type"), "text/css; charset=utf-8");
    expect_no_cache(style);
    EXPECT_EQ(running.client().Get("/static/missing.js")->status, 404);
}

TEST_F(StaticTest, PathsNeverLeaveTheirFolder) {
    set_override_dir(override_dir);
    // A path through this link contains no "..", so only resolving links shows that it ends
    // outside the override folder.
    fs::create_directory_symlink(home.path(), override_dir / "link");
    RunningFrame running(register_static_routes);
    // The encoded forms matter because %2e%2e decodes to ".." and %2f to "/". The double slash
    // leaves "/etc/passwd" as the relative part, and joining an absolute path to a folder with
    // std::filesystem discards the folder.
    for (const char* path : {"/static/../config.json", "/static/../secret.txt", "/static/link/secret.txt",
                             "/static/%2e%2e/secret.txt", "/static//etc/passwd", "/static/..%2f..%2fsecret.txt"}) {
        auto result = running.client().Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 404) << path;
        EXPECT_EQ(result->body.find("secret"), std::string::npos) << path;
    }
}

TEST_F(StaticTest, IndexComesFromTheActiveUpdateUnlessDisabled) {
    // The source holds this fixture's address, so TearDown has to clear it before the fixture is
    // destroyed.
    set_active_static_dir_source([this] { return OptionalPath(override_dir); });
    RunningFrame running(register_static_routes);
    auto page = running.client().Get("/");
    EXPECT_EQ(page->body, "<p>override index</p>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    expect_no_cache(page);
    ::setenv("FOTARO_DISABLE_STATIC_OVERRIDE", "1", 1);
    // The frame is already running when the variable changes, so the switch must be looked up per
    // request and not once at registration.
    EXPECT_EQ(running.client().Get("/")->body, read_file_bytes(storage_paths().static_dir / "index.html"));
}

TEST_F(StaticTest, PathsWithControlCharactersAreNotFound) {
    set_override_dir(override_dir);
    // This file really exists, so its 404 below can only come from the tab in its name.
    std::ofstream(override_dir / "tab\tname.js") << "// tab";
    RunningFrame running(register_static_routes);
    // A zero byte would end a C string early and turn "app.js%00.html" into app.js. The last
    // target is the two-byte UTF-8 form of U+0085, a control character above the ASCII range.
    for (const char* target : {"/static/app.js%00.html", "/static/app.js%00", "/static/tab%09name.js",
                               "/static/app.js%0d%0a", "/static/app.js%7f", "/static/app.js%c2%85"}) {
        auto answer = raw_request(running.port(), request_text(running.port(), "GET", target));
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.body, to_json_text({{"error", "接口不存在"}})) << target;
    }
    EXPECT_EQ(running.client().Get("/static/app.js")->body, "// override");
}

TEST_F(StaticTest, FilesAnswerByteRanges) {
    set_override_dir(override_dir);
    RunningFrame running(register_static_routes);
    // Both ends of a range count: in the 11 bytes of "// override", offsets 3, 4 and 5 are "o",
    // "v" and "e".
    auto part = running.client().Get("/static/app.js", {{"Range", "bytes=3-5"}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "ove");
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 3-5/11");
    EXPECT_EQ(part->get_header_value("Accept-Ranges"), "bytes");
    expect_no_cache(part);
    // The last valid offset is 10, so a range from 11 selects nothing and the answer gives just
    // the size.
    auto past_end = running.client().Get("/static/app.js", {{"Range", "bytes=11-"}});
    EXPECT_EQ(past_end->status, 416);
    EXPECT_EQ(past_end->get_header_value("Content-Range"), "bytes */11");
}

// Files are answered from memory; a change on disk or of the override folder
// shows at the next request, with new validators.
TEST_F(StaticTest, FilesFollowChangesOnDiskAndOfTheOverride) {
    set_override_dir(override_dir);
    // Captured by reference below, so assigning to it later moves the source's folder without
    // installing a new source.
    fs::path active = override_dir;
    set_active_static_dir_source([&active] { return OptionalPath(active); });
    RunningFrame running(register_static_routes);
    auto first = running.client().Get("/static/app.js");
    EXPECT_EQ(first->body, "// override");
    EXPECT_EQ(running.client().Get("/static/app.js")->body, "// override");
    const std::string first_etag = first->get_header_value("ETag");

    std::ofstream(override_dir / "app.js") << "// longer override";
    // Sending the old validator must bring the new content with 200; a 304 would mean the change
    // went unnoticed.
    auto longer = running.client().Get("/static/app.js", {{"If-None-Match", first_etag}});
    EXPECT_EQ(longer->status, 200);
    EXPECT_EQ(longer->body, "// longer override");
    // The same size with a new time.
    auto written = fs::last_write_time(override_dir / "app.js");
    std::ofstream(override_dir / "app.js") << "// LONGER override";
    // Both texts have 18 bytes, so size cannot reveal the change. Moving the time by five seconds
    // keeps the test independent of how finely the file system records times.
    fs::last_write_time(override_dir / "app.js", written + std::chrono::seconds(5));
    auto same_size = running.client().Get("/static/app.js");
    EXPECT_EQ(same_size->body, "// LONGER override");
    EXPECT_NE(same_size->get_header_value("ETag"), longer->get_header_value("ETag"));

    fs::path second = home.path() / "second";
    fs::create_directories(second);
    std::ofstream(second / "app.js") << "// second";
    std::ofstream(second / "index.html") << "<p>second index</p>";
    // Requests the index from the first folder just before the switch, so the later request must
    // not get this earlier answer again.
    EXPECT_EQ(running.client().Get("/")->body, "<p>override index</p>");
    set_override_dir(second);
    // The source would go on naming the first folder if only the override moved.
    active = second;
    EXPECT_EQ(running.client().Get("/static/app.js")->body, "// second");
    EXPECT_EQ(running.client().Get("/")->body, "<p>second index</p>");
    // Without it in the override, the shipped file answers.
    std::ofstream(second / "style.css") << "/* second */";
    EXPECT_EQ(running.client().Get("/static/style.css")->body, "/* second */");
    // Deleting the file must also end its answers from memory and bring the shipped one back.
    fs::remove(second / "style.css");
    EXPECT_EQ(running.client().Get("/static/style.css")->body,
              read_file_bytes(storage_paths().static_dir / "style.css"));
}

}  // namespace
}  // namespace fotaro

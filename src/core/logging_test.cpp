#include "core/logging.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace fotaro {
namespace {
namespace fs = std::filesystem;

TEST(Logger, LineFormatAndLevels) {
    testing::TempDir dir;
    Logger log("Fotaro");
    log.set_stderr_enabled(false);
    log.attach_file(dir / "app.log");
    log.debug("d");
    log.info("submit_task: instance_type=PLUS");
    log.warning("w");
    log.error("e 错误");
    std::string text = read_file_bytes(dir / "app.log");
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - Fotaro - (DEBUG|INFO|WARNING|ERROR) - .*)");
    std::istringstream lines(text);
    std::string one;
    std::vector<std::string> seen;
    while (std::getline(lines, one)) {
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        seen.push_back(one.substr(22));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Fotaro - DEBUG - d", "Fotaro - INFO - submit_task: instance_type=PLUS",
                                              "Fotaro - WARNING - w", "Fotaro - ERROR - e 错误"}));
}

TEST(Logger, LogFilesArePrivate) {
    testing::ScopedUmask umask(0);
    testing::TempDir dir;
    const fs::path file = dir / "app.log";
    Logger log("Fotaro");
    log.set_stderr_enabled(false);
    log.attach_file(file, /*max_bytes=*/100, /*backup_count=*/2);
    for (int i = 0; i < 4; ++i) log.info(std::string(60, 'x'));
    for (const char* name : {"app.log", "app.log.1", "app.log.2"}) {
        EXPECT_EQ(testing::mode_of(dir / name), 0600) << name;
    }
}

TEST(Logger, StandardErrorTakesInfoAndAbove) {
    Logger log("Fotaro");
    ::testing::internal::CaptureStderr();
    log.debug("hidden");
    log.info("shown");
    std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(captured.find("hidden"), std::string::npos);
    EXPECT_NE(captured.find(" - Fotaro - INFO - shown\n"), std::string::npos);
}

TEST(Logger, RotatesBeforeExceedingTheLimitKeepingThreeOldFiles) {
    testing::TempDir dir;
    const fs::path file = dir / "app.log";
    Logger log("Fotaro");
    log.set_stderr_enabled(false);
    log.attach_file(file, /*max_bytes=*/200, /*backup_count=*/3);
    // Each line is 19 + 3 + 6 + 3 + 4 + 3 + 60 + 1 = 99 bytes: two fit in 200.
    for (int i = 0; i < 11; ++i) log.info(std::string(58, 'a') + (i < 10 ? "0" : "") + std::to_string(i));
    for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) {
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_LE(fs::file_size(dir / name), 200u) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "app.log.4"));
    EXPECT_NE(read_file_bytes(file).find("10\n"), std::string::npos);  // newest line
    EXPECT_NE(read_file_bytes(dir / "app.log.1").find("09\n"), std::string::npos);
    EXPECT_NE(read_file_bytes(dir / "app.log.3").find("04\n"), std::string::npos);  // lines 00-03 rolled away
    EXPECT_EQ(read_file_bytes(dir / "app.log.3").find("03\n"), std::string::npos);
}

TEST(Logger, AppendsToAnExistingFileAndCountsItsSize) {
    testing::TempDir dir;
    const fs::path file = dir / "app.log";
    std::ofstream(file) << std::string(150, 'x') << "\n";
    Logger log("Fotaro");
    log.set_stderr_enabled(false);
    log.attach_file(file, 200, 3);
    log.info("this line does not fit beside the old content");
    EXPECT_EQ(fs::file_size(dir / "app.log.1"), 151u);
}

}  // namespace
}  // namespace fotaro

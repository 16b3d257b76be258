#include "external_editor/photoshop_sessions.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "platform/process.h"
#include "support/photoshop_test_support.h"
#include "support/scoped_home.h"
#include "support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;
using fotaro::testing::eventually;
using testing::write_script;
using testing::write_text;

constexpr long long SECOND_NS = 1'000'000'000LL;

// Sets a file's modification time, so that versions are known exactly.
void set_mtime_ns(const fs::path& file, long long ns) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / SECOND_NS), static_cast<long>(ns % SECOND_NS)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

long long mtime_ns(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return static_cast<long long>(info.st_mtim.tv_sec) * SECOND_NS + info.st_mtim.tv_nsec;
}

std::string small_png(unsigned char grey = 0x80) {
    const unsigned char pixels[] = {grey, grey, grey, 0x20, 0x20, 0x20};
    return encode_png({pixels, 2, 1, 3});
}

// A stand-in editor that runs until quit() (its name is this process's own,
// so that tests running side by side never see each other's editor), an
// image, and a monotonic clock the test moves.
class PhotoshopSessions : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_waiting_script(editor);
        write_text(image, small_png());
        set_mtime_ns(image, 1000 * SECOND_NS);
    }
    void TearDown() override { quit(); }
    void quit() { write_text(editor.parent_path() / "quit", ""); }
    nlohmann::json status() { return status_photoshop_session(id); }
    // What the editor does on a save: its working copy rewritten.
    void save(const std::string& content, long long mtime_ns) {
        const fs::path copy = photoshop_session_file(id);
        write_text(copy, content);
        set_mtime_ns(copy, mtime_ns);
    }
    // Two answers SAVE_SETTLE_SECONDS apart: the second takes a settled save.
    nlohmann::json settled_status() {
        const nlohmann::json first = status();
        now = now + SAVE_SETTLE_SECONDS;
        return first["changed"] ? first : status();
    }
    std::string content_of(const nlohmann::json& answer) {
        const std::string url = answer.value("url", "");
        const std::string prefix = "/api/result-image/";
        if (!url.starts_with(prefix)) return "<no result address: " + url + ">";
        return fotaro::testing::read_text(storage_paths().results_dir / url.substr(prefix.size()));
    }

    fotaro::testing::ScopedHome home;
    std::atomic<double> now{500.0};
    clock::ScopedMonotonicClock clock_override{[this] { return now.load(); }};
    fs::path editor = home.path() / "bin" / testing::unique_program_name("ed");
    fs::path image = storage_paths().cache_dir / "photo.png";
    std::string id;
};

TEST_F(PhotoshopSessions, TheEditorGetsACopyAndEachSettledSaveIsANewResult) {
    id = start_photoshop_session(image, editor);
    EXPECT_EQ(id.size(), 32u);
    const fs::path copy = photoshop_session_file(id);
    EXPECT_EQ(copy.parent_path(), storage_paths().cache_dir / "editing");
    EXPECT_EQ(copy.filename(), "photo.png");
    EXPECT_EQ(fotaro::testing::read_text(copy), small_png());
    EXPECT_EQ(status(),
              (nlohmann::json{
                  {"changed", false}, {"version", mtime_ns(copy)}, {"process_exited", false}, {"expired", false}}));

    // A save is seen first, and taken once it has kept still.
    save(small_png(0x10), 1001 * SECOND_NS + 5);
    nlohmann::json answer = status();
    EXPECT_FALSE(answer["changed"]);
    EXPECT_TRUE(answer["settling"]);
    now = now + SAVE_SETTLE_SECONDS / 2;
    EXPECT_FALSE(status()["changed"]);
    now = now + SAVE_SETTLE_SECONDS / 2;
    answer = status();
    ASSERT_TRUE(answer["changed"]) << answer.dump();
    EXPECT_EQ(answer["version"], 1001 * SECOND_NS + 5);
    EXPECT_EQ(answer["saves"], 1);
    EXPECT_EQ(content_of(answer), small_png(0x10));
    const std::string first_url = answer["url"];
    EXPECT_FALSE(status()["changed"]);
    EXPECT_EQ(fotaro::testing::read_text(image), small_png());  // the original stays as it was

    // A file still being written (or rewritten while it settles) is not taken.
    const std::string next = small_png(0x30);
    save(next.substr(0, next.size() / 2), 1002 * SECOND_NS);
    EXPECT_FALSE(settled_status()["changed"]);
    EXPECT_FALSE(status()["changed"]);
    save(small_png(0x20), 1003 * SECOND_NS);
    status();
    save(next, 1004 * SECOND_NS);  // two saves while settling are one change
    now = now + SAVE_SETTLE_SECONDS;
    EXPECT_FALSE(status()["changed"]);
    answer = settled_status();
    ASSERT_TRUE(answer["changed"]) << answer.dump();
    EXPECT_EQ(answer["saves"], 2);
    EXPECT_EQ(content_of(answer), next);
    EXPECT_NE(answer["url"], first_url);

    // A save that keeps the time but changes the size still counts.
    const std::string longer = encode_png({std::vector<unsigned char>(12, 0x50).data(), 4, 1, 3});
    save(longer, 1004 * SECOND_NS);
    answer = settled_status();
    EXPECT_TRUE(answer["changed"]);
    EXPECT_EQ(content_of(answer), longer);
}

TEST_F(PhotoshopSessions, AProjectSaveIsToldAndTheWorkingFilesGoWithTheEndedSession) {
    id = start_photoshop_session(image, editor);
    const fs::path copy = photoshop_session_file(id);
    EXPECT_FALSE(status().contains("project_saved"));
    write_text(copy.parent_path() / "photo.xcf", "gimp xcf");
    write_text(fs::path(copy.string() + "~"), "krita backup");
    EXPECT_TRUE(status()["project_saved"]);
    quit();
    ASSERT_TRUE(eventually([&] { return status()["process_exited"].get<bool>(); }));
    close_photoshop_session(id);
    EXPECT_TRUE(fs::is_empty(copy.parent_path()));
    EXPECT_EQ(fotaro::testing::read_text(image), small_png());
}

TEST_F(PhotoshopSessions, ADeletedFileKeepsTheLastVersion) {
    id = start_photoshop_session(image, editor);
    save(small_png(0x10), 1001 * SECOND_NS);
    EXPECT_TRUE(settled_status()["changed"]);
    fs::remove(photoshop_session_file(id));
    auto answer = settled_status();
    EXPECT_FALSE(answer["changed"]);
    EXPECT_EQ(answer["version"], 1001 * SECOND_NS);
    EXPECT_FALSE(answer["expired"]);
}

TEST_F(PhotoshopSessions, TheEditorPrintsIntoItsLogAndGetsNoDescriptorOfOurs) {
    const int ours = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
    ASSERT_GE(ours, 3);
    const fs::path record = home.path() / "descriptor.txt";
    const fs::path talking = write_script(home.path() / "bin" / testing::unique_program_name("talk"),
                                          "echo editor-output; echo editor-error >&2\n"
                                          "if [ -e /proc/$$/fd/" +
                                              std::to_string(ours) +
                                              " ]; then r=inherited; else r=closed; fi\n"
                                              "printf '%s' \"$r\" > '" +
                                              record.string() +
                                              ".part'\n"
                                              "mv '" +
                                              record.string() + ".part' '" + record.string() + "'\n");
    id = start_photoshop_session(image, talking);
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    ::close(ours);
    EXPECT_EQ(fotaro::testing::read_text(record), "closed");
    const fs::path log = storage_paths().log_dir / EDITOR_LOG_NAME;
    ASSERT_TRUE(eventually([&] { return status()["process_exited"].get<bool>(); }));
    EXPECT_EQ(fotaro::testing::read_text(log), "editor-output\neditor-error\n");
}

TEST_F(PhotoshopSessions, NoticesTheEditorEnding) {
    id = start_photoshop_session(image, editor);
    EXPECT_FALSE(status()["process_exited"]);
    quit();
    EXPECT_TRUE(eventually([&] { return status()["process_exited"].get<bool>(); }));
}

TEST_F(PhotoshopSessions, AHandedOffPhotoshopCountsAsRunning) {
    // "wine" ends at once, as Photoshop does when an open instance takes the file.
    write_script(home.path() / "wine-bin/wine", "exit 0\n");
    const auto prefix = testing::make_wine_prefix(home.path() / "prefix");
    testing::ScopedEnv path{{{"PATH", (home.path() / "wine-bin").string() + ":/usr/bin:/bin"}}};
    id = start_photoshop_session(image, prefix.photoshop_2023);
    ASSERT_TRUE(eventually([&] { return status()["process_exited"].get<bool>(); }));

    // A running instance, under the name Wine gives Photoshop's process.
    const fs::path instance = testing::write_waiting_script(home.path() / "instance/Photoshop.exe");
    auto running = platform::spawn_watched({instance.string()});
    ASSERT_TRUE(running);
    EXPECT_FALSE(status()["process_exited"]);
    write_text(instance.parent_path() / "quit", "");
    EXPECT_TRUE(eventually([&] { return running->exited->load(); }));
    EXPECT_TRUE(status()["process_exited"]);
}

TEST_F(PhotoshopSessions, ExpiresTwoHoursAfterTheEditorEndedAndEndsOnClose) {
    id = start_photoshop_session(image, editor);
    now = 500.0 + 3 * MAX_SESSION_AGE_SECONDS;  // the editor is still open
    EXPECT_FALSE(status()["expired"]);
    quit();
    ASSERT_TRUE(eventually([&] { return status()["process_exited"].get<bool>(); }));
    now = now + MAX_SESSION_AGE_SECONDS;
    EXPECT_FALSE(status()["expired"]);
    now = now + 1;
    EXPECT_EQ(status(),
              (nlohmann::json{{"changed", false}, {"expired", true}, {"message", "Photoshop 监视会话已超时"}}));
    EXPECT_EQ(status()["message"], "Photoshop 监视会话已超时");  // it stays until closed
    close_photoshop_session(id);
    EXPECT_EQ(status(),
              (nlohmann::json{{"changed", false}, {"expired", true}, {"message", "Photoshop 监视会话不存在"}}));
    close_photoshop_session(id);  // closing again does nothing
}

TEST_F(PhotoshopSessions, RefusesAMissingImageOrEditor) {
    EXPECT_THROW(start_photoshop_session(home.path() / "missing.png", editor), std::runtime_error);
    EXPECT_THROW(start_photoshop_session(image, home.path() / "no-editor"), std::runtime_error);
}

// Only result images reach the editor, and only by their full path: a file of
// shell lines is never handed to it, wherever it lies.
TEST_F(PhotoshopSessions, HandsOnlyResultImagesToTheEditor) {
    // The editor writes down its argument; nothing is written when it is never started.
    const fs::path record = home.path() / "argument.txt";
    const fs::path recording = write_script(home.path() / "bin" / testing::unique_program_name("rec"),
                                            "printf '%s' \"$1\" > '" + record.string() + "'\n");
    const fs::path script = storage_paths().results_dir / "photo.png";
    write_text(script, "touch /tmp/fotaro-should-not-exist\n");
    const fs::path outside = home.path() / "elsewhere.png";
    write_text(outside, small_png());
    fs::create_directories(storage_paths().results_dir);
    fs::create_symlink(outside, storage_paths().results_dir / "link.png");
    const fs::path in_results = storage_paths().results_dir / "sub/../-face.png";
    write_text(storage_paths().results_dir / "-face.png", small_png());
    const struct {
        fs::path image;
        std::string message;
    } refused[] = {
        {script, "文件不是有效图片或图片已损坏"},
        {outside, "只能用外部编辑器打开 Fotaro 的结果图片"},
        {storage_paths().results_dir / "link.png", "只能用外部编辑器打开 Fotaro 的结果图片"},
        {storage_paths().results_dir, "只能用外部编辑器打开 Fotaro 的结果图片"},
    };
    for (const auto& c : refused) {
        try {
            start_photoshop_session(c.image, recording);
            ADD_FAILURE() << "started the editor on " << c.image;
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), c.message) << c.image;
        }
    }
    EXPECT_FALSE(fs::exists(record));

    fs::create_directories(storage_paths().results_dir / "sub");
    id = start_photoshop_session(fs::relative(in_results), recording);
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && !fotaro::testing::read_text(record).empty(); }));
    // The editor gets a copy, by its full path.
    EXPECT_EQ(fotaro::testing::read_text(record), photoshop_session_file(id).string());
    EXPECT_EQ(photoshop_session_file(id), storage_paths().cache_dir / "editing" / "-face.png");
}

TEST_F(PhotoshopSessions, NeverStartsAnInterpreter) {
    const fs::path record = home.path() / "ran.txt";
    const fs::path shell = write_script(home.path() / "bin/sh", "touch '" + record.string() + "'\n");
    EXPECT_THROW(start_photoshop_session(image, shell), InvalidValue);
    EXPECT_THROW(start_photoshop_session(image, "/bin/sh"), InvalidValue);
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace fotaro::external_editor

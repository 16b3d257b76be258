#include "external_editor/photoshop_routes.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/image_check.h"
#include "core/png_writer.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "core/window_requests.h"
#include "external_editor/photoshop_config.h"
#include "external_editor/photoshop_images.h"
#include "support/local_https_server.h"
#include "support/photoshop_test_support.h"
#include "support/running_frame.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <future>
#include <mutex>
#include <thread>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;
using external_editor::testing::ScopedEnv;
using external_editor::testing::write_script;
using external_editor::testing::write_text;

const char* const HOST = "results.example";

std::string png_of(int width, int height) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 0x80);
    return encode_png({pixels.data(), width, height, 3});
}

// Answers the open dialog and the questions with what the test says.
class ScriptedWindows : public WindowRequests {
public:
    std::function<std::vector<std::string>()> open_answer;
    std::vector<FileFilter> shown_filters;
    std::function<Confirmation()> confirm_answer = [] { return Confirmation::no; };
    std::vector<std::pair<std::string, std::string>> questions;  // (title, question); written before answering
    std::mutex questions_mutex;

    Confirmation confirm_dialog(const std::string& title, const std::string& question) override {
        {
            std::lock_guard lock(questions_mutex);
            questions.emplace_back(title, question);
        }
        return confirm_answer();
    }
    std::size_t question_count() {
        std::lock_guard lock(questions_mutex);
        return questions.size();
    }

    bool open_url_in_child_window(const std::string&) override { return false; }
    bool open_color_adjustment_window(const std::string&) override { return false; }
    void present_windows() override {}
    std::vector<std::string> open_file_dialog(const std::string&, const std::vector<FileFilter>& filters,
                                              bool) override {
        shown_filters = filters;
        return open_answer();
    }
    std::vector<std::string> save_file_dialog(const std::string&, const std::string&,
                                              const std::vector<FileFilter>&) override {
        return {};
    }
    std::vector<std::string> folder_dialog(const std::string&) override { return {}; }
};

// The routes on a running frame, in a home with no Wine prefix; editors are
// detected in the test's bin folder alone, while PATH adds the system's for
// the stand-in editors' tools.
class PhotoshopRoutes : public fotaro::testing::RouteTest {
protected:
    void TearDown() override {
        write_text(home.path() / "editors/quit", "");
        install_window_requests(nullptr);
        RouteTest::TearDown();
    }
    httplib::Client& client() { return frame.client(); }
    json post(const std::string& path, const json& body, int expected_status) {
        auto result = client().Post(path, body.dump(), "application/json");
        EXPECT_EQ(result->status, expected_status) << result->body;
        return fotaro::testing::body_of(result);
    }
    json get(const std::string& path) { return fotaro::testing::body_of(client().Get(path)); }
    // A stand-in editor saved as the configured path.
    fs::path configure_editor() {
        const fs::path editor =
            testing::write_waiting_script(home.path() / "editors" / testing::unique_program_name("ps"));
        photoshop_config().save(editor.string());
        return editor;
    }
    fs::path config_file() { return storage_paths().photoshop_config_file; }
    static json refusal(const std::string& message) { return {{"success", false}, {"message", message}}; }

    ScopedEnv env{{{"WINEPREFIX", std::nullopt}, {"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}}};
    testing::ScopedEditorSearch editors{home.path() / "bin"};
    fotaro::testing::RunningFrame frame{register_photoshop_routes};
};

TEST_F(PhotoshopRoutes, ConfigReportsADetectedEditorWithoutSavingIt) {
    EXPECT_EQ(get("/api/photoshop/config"),
              (json{{"success", true}, {"path", ""}, {"exists", false}, {"auto", false}}));

    const auto prefix = testing::make_wine_prefix(home.path() / "prefix");
    ScopedEnv wine{{{"WINEPREFIX", (home.path() / "prefix").string()}}};
    const std::string detected = fs::canonical(prefix.photoshop_2023).string();
    EXPECT_EQ(get("/api/photoshop/config"),
              (json{{"success", true}, {"path", detected}, {"exists", true}, {"auto", true}}));
    EXPECT_FALSE(fs::exists(config_file()));

    EXPECT_EQ(post("/api/photoshop/config", {{"path", "  "}}, 400), refusal("请填写 Photoshop 程序路径"));
    EXPECT_EQ(post("/api/photoshop/config", {{"path", (home.path() / "editor.exe").string()}}, 400),
              refusal("指定的文件不存在或不是有效的 Photoshop 程序"));
    const std::string chosen = fs::canonical(prefix.photoshop_2021).string();
    EXPECT_EQ(post("/api/photoshop/config", {{"path", " " + chosen + "\n"}}, 200),
              (json{{"success", true}, {"path", chosen}}));
    EXPECT_EQ(photoshop_config().load(), chosen);
    EXPECT_EQ(get("/api/photoshop/config"),
              (json{{"success", true}, {"path", chosen}, {"exists", true}, {"auto", false}}));
}

// A program of the caller's choice is never set without the user: browser
// mode has nobody to ask, so only the editors found on this machine are taken.
TEST_F(PhotoshopRoutes, WithoutAWindowOnlyADetectedEditorCanBeSet) {
    const std::string own = write_script(home.path() / "tools/my-editor", "exit 0\n").string();
    EXPECT_EQ(post("/api/photoshop/config", {{"path", own}}, 400), refusal("请在 Fotaro 窗口中设置外部编辑器"));
    EXPECT_FALSE(fs::exists(config_file()));

    const std::string gimp = write_script(home.path() / "bin/gimp", "exit 0\n").string();
    EXPECT_EQ(post("/api/photoshop/config", {{"path", gimp}}, 200), (json{{"success", true}, {"path", gimp}}));
    EXPECT_EQ(photoshop_config().load(), gimp);
    // The saved editor again needs nobody either; another program still does.
    EXPECT_EQ(post("/api/photoshop/config", {{"path", gimp}}, 200), (json{{"success", true}, {"path", gimp}}));
    EXPECT_EQ(post("/api/photoshop/config", {{"path", own}}, 400), refusal("请在 Fotaro 窗口中设置外部编辑器"));
    EXPECT_EQ(photoshop_config().load(), gimp);
}

TEST_F(PhotoshopRoutes, AnotherProgramIsSetOnlyWhenTheUserSaysYes) {
    ScriptedWindows windows;
    install_window_requests(&windows);
    const std::string own = write_script(home.path() / "tools/我的 editor", "exit 0\n").string();
    const struct {
        Confirmation answer;
        int status;
        json expected;
        std::string saved;
    } cases[] = {
        {Confirmation::no, 400, refusal("未确认使用该程序，外部编辑器未更改"), ""},
        {Confirmation::unavailable, 400, refusal("请在 Fotaro 窗口中设置外部编辑器"), ""},
        {Confirmation::yes, 200, {{"success", true}, {"path", own}}, own},
    };
    for (const auto& c : cases) {
        windows.confirm_answer = [&] { return c.answer; };
        EXPECT_EQ(post("/api/photoshop/config", {{"path", " " + own + " "}}, c.status), c.expected);
        EXPECT_EQ(photoshop_config().load(), c.saved);
    }
    ASSERT_EQ(windows.question_count(), 3u);
    EXPECT_EQ(windows.questions[0],
              std::make_pair(std::string("设置外部编辑器"), "确定使用 " + own + " 作为外部编辑器吗？"));

    // Saved now: posting it again asks nothing.
    EXPECT_EQ(post("/api/photoshop/config", {{"path", own}}, 200), (json{{"success", true}, {"path", own}}));
    EXPECT_EQ(windows.question_count(), 3u);
}

TEST_F(PhotoshopRoutes, ShellsAndInterpretersAreRefusedWithoutAQuestion) {
    ScriptedWindows windows;
    windows.confirm_answer = [] { return Confirmation::yes; };
    install_window_requests(&windows);
    write_script(home.path() / "tools/python3.11", "exit 0\n");
    fs::create_symlink("/bin/sh", home.path() / "tools/editor");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/bin/sh", "不能使用命令解释器（如 sh、python）作为外部编辑器"},
        {"/usr/bin/env", "不能使用命令解释器（如 sh、python）作为外部编辑器"},
        {(home.path() / "tools/python3.11").string(), "不能使用命令解释器（如 sh、python）作为外部编辑器"},
        {(home.path() / "tools/editor").string(), "不能使用命令解释器（如 sh、python）作为外部编辑器"},
        {"sh", "指定的文件不存在或不是有效的 Photoshop 程序"},
        {(home.path() / "tools").string(), "指定的文件不存在或不是有效的 Photoshop 程序"},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/api/photoshop/config", {{"path", c.path}}, 400), refusal(c.message));
    EXPECT_EQ(windows.question_count(), 0u);
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(PhotoshopRoutes, OneQuestionAtATime) {
    ScriptedWindows windows;
    std::promise<Confirmation> answer;
    std::shared_future<Confirmation> answered = answer.get_future().share();
    windows.confirm_answer = [answered] { return answered.get(); };
    install_window_requests(&windows);
    const std::string first = write_script(home.path() / "tools/first", "exit 0\n").string();
    const std::string second = write_script(home.path() / "tools/second", "exit 0\n").string();
    std::thread asking([&] {
        httplib::Client own("127.0.0.1", frame.port());  // a client is not shared between threads
        auto result = own.Post("/api/photoshop/config", json{{"path", first}}.dump(), "application/json");
        EXPECT_EQ(fotaro::testing::body_of(result), (json{{"success", true}, {"path", first}}));
    });
    const bool asked = fotaro::testing::eventually([&] { return windows.question_count() == 1; });
    if (asked) {
        EXPECT_EQ(post("/api/photoshop/config", {{"path", second}}, 400), refusal("请先回答 Fotaro 窗口中的确认提示"));
    }
    answer.set_value(Confirmation::yes);
    asking.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(photoshop_config().load(), first);
    EXPECT_EQ(windows.question_count(), 1u);
}

TEST_F(PhotoshopRoutes, PickPathOffersTheOpenDialogAndSavesNothing) {
    ScriptedWindows windows;
    install_window_requests(&windows);
    const std::string editor = write_script(home.path() / "tools/my-editor", "exit 0\n").string();
    write_text(home.path() / "tools/readme.txt", "");
    const struct {
        std::function<std::vector<std::string>()> answer;
        int status;
        json expected;
    } cases[] = {
        {[] { return std::vector<std::string>{}; }, 200, {{"success", true}, {"cancelled", true}}},
        {[]() -> std::vector<std::string> { throw std::runtime_error("no display"); },
         200,
         {{"success", true}, {"cancelled", true}}},
        {[&] { return std::vector<std::string>{(home.path() / "tools/readme.txt").string()}; }, 400,
         refusal("所选文件不是 Photoshop 程序")},
        {[&] { return std::vector<std::string>{editor}; }, 200, {{"success", true}, {"path", editor}}},
    };
    for (const auto& c : cases) {
        windows.open_answer = c.answer;
        EXPECT_EQ(post("/api/photoshop/pick-path", json::object(), c.status), c.expected);
    }
    ASSERT_EQ(windows.shown_filters.size(), 2u);
    EXPECT_EQ(windows.shown_filters[0].name, "Photoshop 程序 (*.exe)");
    EXPECT_EQ(windows.shown_filters[1].name, "所有文件 (*.*)");
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(PhotoshopRoutes, OpensAResultFileInTheConfiguredEditor) {
    const fs::path editor = configure_editor();
    write_file_atomic(storage_paths().results_dir / "a.png", png_of(200, 200));
    json answer = post("/api/photoshop/open", {{"url", "/api/result-image/a.png"}}, 200);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["path"], editor.string());
    EXPECT_FALSE(answer.contains("source_url"));
    const json status = get("/api/photoshop/status/" + answer["session_id"].get<std::string>());
    EXPECT_EQ(status["changed"], false);
    EXPECT_EQ(status["process_exited"], false);
    EXPECT_EQ(post("/api/photoshop/close/" + answer["session_id"].get<std::string>(), json::object(), 200),
              (json{{"success", true}}));
    EXPECT_EQ(get("/api/photoshop/status/" + answer["session_id"].get<std::string>())["message"],
              "Photoshop 监视会话不存在");
}

TEST_F(PhotoshopRoutes, RefusesWhatCannotBeOpened) {
    auto raw = client().Post("/api/photoshop/open", "[1]", "application/json");
    EXPECT_EQ(raw->status, 400);
    EXPECT_EQ(fotaro::testing::body_of(raw), refusal("请求数据格式无效"));
    EXPECT_EQ(post("/api/photoshop/open", json::object(), 400), refusal("结果图不存在，请重新生成后重试"));
    EXPECT_EQ(post("/api/photoshop/open", {{"url", "/api/result-image/missing.png"}}, 400),
              refusal("结果图不存在，请重新生成后重试"));
    write_file_atomic(storage_paths().results_dir / "a.png", png_of(200, 200));
    EXPECT_EQ(post("/api/photoshop/open", {{"url", "/api/result-image/a.png"}}, 400),
              refusal("未找到 Photoshop，请右键“PS打开”手动配置路径"));

    // A Windows program without wine on PATH.
    write_text(home.path() / "PhotoshopPortable.exe", "MZ");
    photoshop_config().save((home.path() / "PhotoshopPortable.exe").string());
    ScopedEnv no_wine{{{"PATH", (home.path() / "bin").string()}}};
    json answer = post("/api/photoshop/open", {{"url", "/api/result-image/a.png"}}, 500);
    EXPECT_EQ(answer["success"], false);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("启动 Photoshop 失败：wine: ")) << answer;
    EXPECT_NE(read_file_bytes(storage_paths().log_file).find("启动 Photoshop 失败：wine"), std::string::npos);
}

// A PNG carrying shell lines in a text chunk: an image to every viewer, commands to a shell.
std::string png_with_shell_lines(const std::string& lines) {
    const std::string png = png_of(200, 200);
    const std::string type_and_data = "tEXt" + std::string("Comment\0", 8) + "\n" + lines + "\n";
    const auto be32 = [](std::uint32_t value) {
        return std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    };
    const std::uint32_t crc = ::crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), type_and_data.size());
    const std::size_t after_header = 8 + 4 + 4 + 13 + 4;  // signature, IHDR
    return png.substr(0, after_header) + be32(type_and_data.size() - 4) + type_and_data + be32(crc) +
           png.substr(after_header);
}

TEST_F(PhotoshopRoutes, OpenHandsNeitherANonImageToTheEditorNorAnImageToAShell) {
    const fs::path ran = home.path() / "ran";
    const std::string commands = "touch '" + ran.string() + "'";
    const std::string editor = write_script(home.path() / "editors/ps-record", commands + "\n").string();
    photoshop_config().save(editor);
    write_file_atomic(storage_paths().results_dir / "notes.png", commands + "\n");
    EXPECT_EQ(post("/api/photoshop/open", {{"url", "/api/result-image/notes.png"}}, 400),
              refusal("文件不是有效图片或图片已损坏"));

    // A shell saved earlier (by hand, or through an older version) is never started.
    const std::string image = png_with_shell_lines(commands);
    ASSERT_NO_THROW(validate_image_bytes(image, MAX_RESULT_BYTES, 1));
    write_file_atomic(storage_paths().results_dir / "a.png", image);
    // Nor is a saved editor that went away replaced by a detected one.
    write_script(home.path() / "bin/gimp", commands + "\n");
    const std::string missing = (home.path() / "editors/gone").string();
    for (const std::string& saved : {std::string("/bin/sh"), std::string("/usr/bin/env"), missing}) {
        photoshop_config().save(saved);
        EXPECT_EQ(post("/api/photoshop/open", {{"url", "/api/result-image/a.png"}}, 400),
                  refusal("已设置的外部编辑器不可用：" + saved + "，请右键“PS打开”重新设置"));
        EXPECT_EQ(photoshop_config().load(), saved);
    }
    EXPECT_EQ(get("/api/photoshop/config"),
              (json{{"success", true}, {"path", missing}, {"exists", false}, {"auto", false}}));
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(PhotoshopRoutes, OpeningSavesTheOneDetectedEditor) {
    const auto prefix = testing::make_wine_prefix(home.path() / "prefix");
    ScopedEnv wine{{{"WINEPREFIX", (home.path() / "prefix").string()}}};
    write_script(home.path() / "bin/wine", "exit 0\n");
    write_file_atomic(storage_paths().results_dir / "a.png", png_of(200, 200));
    const std::string detected = fs::canonical(prefix.photoshop_2023).string();
    EXPECT_EQ(post("/api/photoshop/open", {{"url", "/api/result-image/a.png"}}, 200)["path"], detected);
    EXPECT_EQ(photoshop_config().load(), detected);
}

TEST_F(PhotoshopRoutes, StoresUploadedCropsUnderFreeNames) {
    configure_editor();
    const std::string crop = base64_encode(png_of(100, 120));
    json first = post("/api/photoshop/open", {{"image_b64", crop}, {"filename", "C:\\photos\\证件照.webp"}}, 200);
    EXPECT_EQ(first["source_url"], "/api/result-image/cropped_photo.png");
    EXPECT_EQ(read_file_bytes(storage_paths().cache_dir / "cropped_photo.png"), png_of(100, 120));
    json second = post("/api/photoshop/open", {{"image_b64", crop}}, 200);
    EXPECT_EQ(second["source_url"], "/api/result-image/cropped_photo_2.png");
    json named = post("/api/photoshop/open", {{"image_b64", crop}, {"filename", "../我的 照片.JPG"}}, 200);
    EXPECT_EQ(named["source_url"], "/api/result-image/%E6%88%91%E7%9A%84%20%E7%85%A7%E7%89%87.jpg");
    EXPECT_TRUE(fs::exists(storage_paths().cache_dir / "我的 照片.jpg"));
}

TEST_F(PhotoshopRoutes, UploadsAreRefusedWithTheirDecodingMessage) {
    configure_editor();
    const struct {
        json image;
        std::string message;
    } cases[] = {
        {5, "上传图片过大"},
        {"not base64!", "上传图片编码无效"},
        {"", "图片内容为空"},
        {base64_encode("GIF89a and then some"), "仅支持 JPG、PNG 和 WEBP 图片"},
        {base64_encode(png_of(100, 120).substr(0, 60)), "文件不是有效图片或图片已损坏"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post("/api/photoshop/open", {{"image_b64", c.image}}, 400), refusal(c.message)) << c.message;
    EXPECT_TRUE(fs::is_empty(storage_paths().cache_dir));
}

TEST(PhotoshopUploads, DecodingHasItsOwnLimits) {
    EXPECT_EQ(decode_photoshop_upload_image(base64_encode(png_of(1, 1))), png_of(1, 1));
    const std::string too_long(MAX_UPLOAD_TEXT_CHARACTERS + 4, 'A');
    EXPECT_THROW(
        try { decode_photoshop_upload_image(too_long); } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), "上传图片过大");
            throw;
        },
        InvalidValue);
    const std::string big = png_of(100, 100) + std::string(MAX_UPLOAD_BYTES, '\0');
    EXPECT_THROW(
        try { decode_photoshop_upload_image(base64_encode(big)); } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), "图片不能超过 10 MB");
            throw;
        },
        InvalidValue);
}

TEST(PhotoshopUploads, NamesKeepOnlyPngAndJpegFiles) {
    const struct {
        json requested;
        std::string name;
    } cases[] = {
        {nullptr, "cropped_photo.png"},
        {7, "cropped_photo.png"},
        {"证件照.webp", "cropped_photo.png"},
        {"noextension", "cropped_photo.png"},
        {"  a\\b\\face.PNG ", "face.png"},
        {"dir/x:y?.jpeg", "x_y_.jpeg"},
        {"CON.jpg", "_CON.jpg"},
        {"...png", "cropped_photo.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(photoshop_upload_filename(c.requested), c.name) << c.requested;
}

class PhotoshopRemoteImages : public PhotoshopRoutes {
protected:
    void SetUp() override {
        PhotoshopRoutes::SetUp();
        server.routes().Get("/photo.png", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(photo, "image/png");
        });
    }
    std::string photo = png_of(200, 150);
    fotaro::testing::LocalHttpsServer server{{HOST}};
    fotaro::testing::ScopedOutboundPolicy policy{
        fotaro::testing::test_outbound_policy({{HOST, {*parse_ip_address("127.0.0.1")}}}, server.ca_file())};
};

TEST_F(PhotoshopRemoteImages, DownloadsAPublicHttpsResultIntoTheCache) {
    configure_editor();
    const std::string url = server.url(HOST, "/photo.png");
    json answer = post("/api/photoshop/open", {{"url", url}}, 200);
    const fs::path cached = cached_result_path(url);
    EXPECT_EQ(answer["source_url"], "/api/result-image/" + cached.filename().string());
    EXPECT_EQ(read_file_bytes(cached), photo);
}

TEST_F(PhotoshopRemoteImages, RefusesAddressesWithUserInfoOrOtherSchemes) {
    configure_editor();
    std::string with_user = server.url(HOST, "/photo.png");
    with_user.insert(std::string("https://").size(), "user:secret@");
    for (const std::string& url :
         {with_user, "http://" + std::string(HOST) + "/photo.png", std::string("ftp://x/y.png")})
        EXPECT_EQ(post("/api/photoshop/open", {{"url", url}}, 400), refusal("结果图不存在，请重新生成后重试")) << url;
    EXPECT_TRUE(server.requested_paths().empty());
}

}  // namespace
}  // namespace fotaro::external_editor

// The editor's routes over loopback, on a fresh home with the portrait in
// results/, the plug-in off unless a test loads one of the test plug-ins.
#include "color_adjustment/editor_routes.h"

#include "color_adjustment/adjustment_renderer.h"
#include "color_adjustment/editor_images.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/cleanup.h"
#include "core/image_check.h"
#include "core/image_memory_budget.h"
#include "core/ip_address.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "core/window_requests.h"
#include "support/local_https_server.h"
#include "support/phone_photos.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace fotaro {
namespace {

namespace fs = std::filesystem;
using fotaro::testing::body_of;

const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "astronaut.png";
const char* const EXPIRED = "调色会话不存在或已过期";

// Sets an environment variable (unset for nullopt) for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Records the editor windows asked for.
class RecordingWindows : public WindowRequests {
public:
    std::vector<std::string> opened;
    bool open_url_in_child_window(const std::string&) override { return false; }
    bool open_color_adjustment_window(const std::string& address) override {
        opened.push_back(address);
        return true;
    }
    void present_windows() override {}
    std::vector<std::string> open_file_dialog(const std::string&, const std::vector<FileFilter>&, bool) override {
        return {};
    }
    std::vector<std::string> save_file_dialog(const std::string&, const std::string&,
                                              const std::vector<FileFilter>&) override {
        return {};
    }
    std::vector<std::string> folder_dialog(const std::string&) override { return {}; }
};

std::string image_bytes(int width, int height, int bands, const std::string& format) {
    vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + 120;
    image = image.cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation",
                                                  bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(("." + format).c_str(), &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// The image inside a data address.
vips::VImage data_url_image(const std::string& url, const std::string& type) {
    const std::string prefix = "data:" + type + ";base64,";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
    const std::optional<std::string> bytes = base64_decode(url.substr(prefix.size()));
    EXPECT_TRUE(bytes.has_value());
    return vips::VImage::new_from_buffer(*bytes, "").copy_memory();
}

std::string stroke_state(double size) {
    return R"({"editState": {"strokes": [{"tool": "heal", "points": [[0.5, 0.5]], "size": )" + std::to_string(size) +
           R"(, "feather": 0.5, "strength": 0.8}]}})";
}

class EditorRoutes : public fotaro::testing::RouteTest {
protected:
    // The program starts libvips at start-up; a test run alone must do the same.
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_color_adjustment_tests"), 0); }
    void SetUp() override {
        RouteTest::SetUp();
        fs::copy_file(PORTRAIT, results() / "portrait.png");
        remove_uploads_with_their_sessions(store);
        install_window_requests(&windows);
        // The proxies outlive each test's store: a test starts without another's.
        forget_preview_proxies_for_tests();
    }
    void TearDown() override {
        forget_preview_proxies_for_tests();
        install_window_requests(nullptr);
        RouteTest::TearDown();
    }
    static fs::path results() { return storage_paths().results_dir; }
    httplib::Client& client() { return frame.client(); }
    json post(const std::string& path, const std::string& body, int expected_status = 200) {
        auto result = client().Post(path, body, "application/json");
        EXPECT_TRUE(result);
        if (!result) return nullptr;
        EXPECT_EQ(result->status, expected_status) << path << " " << result->body.substr(0, 300);
        return body_of(result);
    }
    json open(const std::string& source, int expected_status = 200) {
        return post("/api/color-adjustment/open", json{{"sourceUrl", source}, {"openWindow", false}}.dump(),
                    expected_status);
    }
    std::string session_path(const std::string& id) { return "/api/color-adjustment/session/" + id; }
    // A session on a new file of results/.
    std::string open_file(const std::string& name, const std::string& bytes) {
        write_file_atomic(results() / name, bytes);
        return open("/api/result-image/" + name)["sessionId"];
    }
    std::vector<fs::path> uploads() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(results())) {
            if (is_temporary_upload(entry.path())) found.push_back(entry.path());
        }
        return found;
    }
    httplib::Result upload(const std::string& bytes, const httplib::MultipartFormDataItems& extra = {}) {
        httplib::MultipartFormDataItems items = {{"sourceImage", bytes, "photo.jpg", "image/jpeg"}};
        items.insert(items.end(), extra.begin(), extra.end());
        return client().Post("/api/color-adjustment/open", items);
    }
    void use_plugin(const std::string& variant) {
        plugin_folder.emplace("FOTARO_RETOUCH_MODULE", std::string(FOTARO_TEST_PLUGINS) + "/" + variant);
        retouch_off.reset();
    }
    std::string log_text() {
        std::ifstream file(storage_paths().log_file);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    RecordingWindows windows;
    std::optional<ScopedEnv> retouch_off{std::in_place, "FOTARO_DISABLE_RETOUCH", "1"};
    std::optional<ScopedEnv> plugin_folder;
    ColorAdjustmentSessionStore store{{storage_paths().results_dir, storage_paths().cache_dir}};
    fotaro::testing::RunningFrame frame{[this](HttpFrame& f) { register_color_adjustment_routes(f, store); }};
};

TEST_F(EditorRoutes, OpenOnAResultAndReadTheSession) {
    const json opened = open("/api/result-image/portrait.png");
    EXPECT_EQ(opened["success"], true);
    EXPECT_EQ(opened["resultId"], "portrait");
    EXPECT_EQ(opened["sourceUrl"], "/api/result-image/portrait.png");
    EXPECT_EQ(opened["windowOpened"], false);
    const std::string id = opened["sessionId"];
    EXPECT_EQ(opened["editorUrl"], "http://127.0.0.1:" + std::to_string(frame.port()) +
                                       "/static/color-adjustment.html?sessionId=" + id +
                                       "&resultId=portrait&sourceUrl=%2Fapi%2Fresult-image%2Fportrait.png");

    const json session = body_of(client().Get(session_path(id)));
    EXPECT_EQ(session["sessionId"], id);
    EXPECT_EQ(session["sourceUrl"], "/api/result-image/portrait.png");
    EXPECT_EQ(session["editState"], json::object());
    EXPECT_EQ(session["analysis"], nullptr);
    EXPECT_EQ(session["canUndo"], false);
    EXPECT_EQ(session["canRedo"], false);
    const json capabilities = session["capabilities"];
    EXPECT_EQ(capabilities["localOnly"], true);
    EXPECT_EQ(capabilities["opencv"], false);
    EXPECT_EQ(capabilities["manualRetouch"], false);
    EXPECT_EQ(capabilities["faceLandmarkerModel"], true);

    // A given result identifier (trimmed) and a name that needs encoding.
    write_file_atomic(results() / "a b+c.png", read_file_bytes(PORTRAIT));
    const json named =
        post("/api/color-adjustment/open",
             R"({"sourceUrl": "/api/result-image/a%20b%2Bc.png", "resultId": "  r 1 ", "openWindow": false})");
    EXPECT_EQ(named["resultId"], "r 1");
    EXPECT_EQ(named["sourceUrl"], "/api/result-image/a%20b%2Bc.png");
    EXPECT_NE(
        named["editorUrl"].get<std::string>().find("&resultId=r+1&sourceUrl=%2Fapi%2Fresult-image%2Fa%2520b%252Bc.png"),
        std::string::npos);
}

TEST_F(EditorRoutes, OpenRefusals) {
    // A refused address that slipped through would be fetched: it must reach nobody.
    fotaro::testing::ScopedOutboundPolicy release(
        fotaro::testing::release_rule_test_policy({{"example.com", {*parse_ip_address("93.184.216.34")}}}));
    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"sourceUrl": "http://other.example/api/result-image/portrait.png"})", "结果图片不存在或不允许用于调色"},
        {R"({"sourceUrl": "/api/result-image/none.png"})", "结果图片不存在或不允许用于调色"},
        {R"({"sourceUrl": "/api/result-image/..%2Fportrait.png"})", "结果图片不存在或不允许用于调色"},
        {R"({"sourceUrl": 5})", "结果图片不存在或不允许用于调色"},
        {R"({"sourceUrl": "https://user:pw@example.com/a.png"})", "结果图片不存在或不允许用于调色"},
        {"", "结果图片不存在或不允许用于调色"},
        {"[1]", "打开调色工作台的请求无效"},
        {R"({"sourceUrl": "/api/result-image/portrait.png", "editState": "x"})", "编辑状态格式无效"},
        {R"({"sourceUrl": "/api/result-image/portrait.png", "editState": null})", "编辑状态不能为空"},
        {R"({"sourceUrl": "/api/result-image/portrait.png", "resultId": "a\tb"})", "结果标识无效"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(post("/api/color-adjustment/open", c.body, 400), json({{"success", false}, {"message", c.message}}))
            << c.body;
    }
    const std::string long_source = "/api/result-image/" + std::string(4100, 'a');
    EXPECT_EQ(open(long_source, 400)["message"], "结果图片不存在或不允许用于调色");
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(EditorRoutes, UploadsAreRemovedByDeleteApplyAndAFailedOpen) {
    const std::string jpeg = image_bytes(500, 500, 3, "jpg");
    static const std::regex upload_name("color_adjustment_upload_[0-9a-f]{32}\\.jpg");

    json opened = body_of(upload(jpeg, {{"openWindow", "false", "", ""}}));
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(std::regex_match(uploads()[0].filename().string(), upload_name));
    EXPECT_EQ(opened["resultId"], uploads()[0].stem().string());
    EXPECT_EQ(body_of(client().Delete(session_path(opened["sessionId"]))),
              json({{"success", true}, {"deleted", true}}));
    EXPECT_TRUE(uploads().empty());

    opened = body_of(upload(jpeg));
    ASSERT_EQ(uploads().size(), 1u);
    const json applied = post(session_path(opened["sessionId"]) + "/apply", "{}");
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(fs::exists(results() / fs::path(applied["resultUrl"].get<std::string>()).filename()));

    auto refused = upload(jpeg, {{"editState", "{}", "", ""}});
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(body_of(refused)["message"], "编辑状态格式无效");
    refused = upload(image_bytes(100, 100, 3, "jpg"));
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(body_of(refused)["message"], "图片尺寸过小，宽高至少为 128 像素");
    refused = upload(std::string(MAX_UPLOAD_BYTES + 5, 'x'));
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(store.size(), 0u);
}

// A photo from a phone or scanner is opened as the upright JPEG it was turned into.
TEST_F(EditorRoutes, PhoneFormatUploadsAreStoredAsUprightJpegs) {
    vips::VImage sideways = fotaro::testing::plain_image(300, 200).copy();
    sideways.set(VIPS_META_ORIENTATION, 6);
    for (auto format : {fotaro::testing::PhoneFormat::heic, fotaro::testing::PhoneFormat::tiff}) {
        SCOPED_TRACE(fotaro::testing::name_of(format));
        const std::string photo = fotaro::testing::encode_as(sideways, format);
        const json opened = body_of(upload(photo, {{"openWindow", "false", "", ""}}));
        ASSERT_EQ(uploads().size(), 1u) << opened.dump();
        EXPECT_EQ(uploads()[0].extension(), ".jpg");
        const vips::VImage stored = vips::VImage::new_from_file(uploads()[0].c_str());
        // Only a TIFF's orientation tag turns the picture; a HEIF's EXIF orientation does not.
        const bool turned = format == fotaro::testing::PhoneFormat::tiff;
        EXPECT_EQ(std::pair(stored.width(), stored.height()), turned ? std::pair(200, 300) : std::pair(300, 200));
        EXPECT_EQ(body_of(client().Delete(session_path(opened["sessionId"])))["deleted"], true);
    }
}

TEST_F(EditorRoutes, WindowOpensUnlessJsonFalse) {
    const json opened = post("/api/color-adjustment/open", R"({"sourceUrl": "/api/result-image/portrait.png"})");
    EXPECT_EQ(opened["windowOpened"], true);
    ASSERT_EQ(windows.opened.size(), 1u);
    EXPECT_EQ(windows.opened[0], opened["editorUrl"]);
    // A form field is text, so "false" opens the window too.
    body_of(upload(image_bytes(300, 300, 3, "jpg"), {{"openWindow", "false", "", ""}}));
    EXPECT_EQ(windows.opened.size(), 2u);
    open("/api/result-image/portrait.png");
    EXPECT_EQ(windows.opened.size(), 2u);
}

TEST_F(EditorRoutes, HttpsSourceIsDownloadedOnceThenReused) {
    fotaro::testing::LocalHttpsServer server({"images.example"});
    const std::string png = read_file_bytes(PORTRAIT);
    server.routes().Get("/p.png",
                        [&](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
    fotaro::testing::ScopedOutboundPolicy policy(fotaro::testing::test_outbound_policy(
        {{"images.example", {*parse_ip_address("127.0.0.1")}}}, server.ca_file()));
    const std::string url = server.url("images.example", "/p.png");
    const json first = open(url);
    const json second = open(url);
    EXPECT_EQ(server.requested_paths(), std::vector<std::string>{"/p.png"});
    EXPECT_EQ(first["sourceUrl"], second["sourceUrl"]);
    EXPECT_TRUE(fs::exists(cached_result_path(url)));
    EXPECT_EQ(first["sourceUrl"], "/api/result-image/" + fs::path(cached_result_path(url)).filename().string());
}

TEST_F(EditorRoutes, PreviewSizesAndStrokeScaling) {
    const std::string id = open_file("wide.jpg", image_bytes(3200, 2400, 3, "jpg"));
    json answer = post(session_path(id) + "/preview", "{}");
    vips::VImage preview = data_url_image(answer["previewDataUrl"], "image/jpeg");
    EXPECT_EQ(preview.width(), 1600);
    EXPECT_EQ(preview.height(), 1200);
    EXPECT_EQ(answer["analysis"], nullptr);
    EXPECT_EQ(answer["metrics"], nullptr);

    struct Case {
        std::string size;
        int width;  // 0: refused with message
        int height;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"width": 800.9, "height": 600})", 800, 600, ""},
        {R"(["400", 2400])", 400, 300, ""},
        {R"([4000, 4000])", 0, 0, "预览尺寸必须在 16 到 2400 像素之间"},
        {R"([800, 10])", 0, 0, "预览尺寸必须在 16 到 2400 像素之间"},
        {R"([800])", 0, 0, "预览尺寸无效"},
        {R"("800")", 0, 0, "预览尺寸无效"},
        {R"({"width": "8.5", "height": 600})", 0, 0, "预览尺寸无效"},
        {R"({"width": 800})", 0, 0, "预览尺寸无效"},
    };
    for (const Case& c : cases) {
        answer = post(session_path(id) + "/preview", R"({"previewSize": )" + c.size + "}", c.width ? 200 : 400);
        if (c.width == 0) {
            EXPECT_EQ(answer["message"], c.message) << c.size;
            continue;
        }
        preview = data_url_image(answer["previewDataUrl"], "image/jpeg");
        EXPECT_EQ(preview.width(), c.width) << c.size;
        EXPECT_EQ(preview.height(), c.height) << c.size;
    }
    // A small source is never enlarged.
    const std::string small = open_file("small.png", image_bytes(300, 200, 3, "png"));
    preview = data_url_image(post(session_path(small) + "/preview", "{}")["previewDataUrl"], "image/jpeg");
    EXPECT_EQ(preview.width(), 300);

    testing::TempDir record;
    ScopedEnv recording("FOTARO_TEST_PLUGIN_RECORD", (record.path() / "calls.txt").string());
    use_plugin("good");
    post(session_path(id) + "/preview", stroke_state(40));
    post(session_path(id) + "/preview", R"({"previewSize": [16, 16], "editState": {"strokes": [{"tool": "heal",
         "points": [[0.5, 0.5]], "size": 0.02, "feather": 0.5, "strength": 0.8}]}})");
    EXPECT_EQ(read_file_bytes(record.path() / "calls.txt"), "1600 1200 20\n16 12 0.01\n");
}

TEST_F(EditorRoutes, PreviewStoresTheStateFirstAndAnswersItsRefusals) {
    const std::string id = open("/api/result-image/portrait.png")["sessionId"];
    const std::string state = R"({"globalAdjustments": {"exposure": 0.5}})";
    const json refused =
        post(session_path(id) + "/preview", R"({"editState": )" + state + R"(, "previewSize": [1, 1]})", 400);
    EXPECT_EQ(refused["message"], "预览尺寸必须在 16 到 2400 像素之间");
    EXPECT_EQ(body_of(client().Get(session_path(id)))["editState"], json::parse(state));

    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"editState": null})", "编辑状态不能为空"},
        {R"({"editState": [1]})", "编辑状态格式无效"},
        {R"({"globalAdjustments": {"exposure": "much"}})", ""},  // the parser's own message
    };
    for (const Case& c : cases) {
        const json answer = post(session_path(id) + "/preview", c.body, 400);
        EXPECT_EQ(answer["success"], false);
        if (!c.message.empty())
            EXPECT_EQ(answer["message"], c.message);
        else
            EXPECT_FALSE(answer["message"].get<std::string>().empty());
    }
}

TEST_F(EditorRoutes, AnalyzeDetectsTheFaceAndPreviewsUseTheStoredLandmarks) {
    const std::string id = open("/api/result-image/portrait.png")["sessionId"];
    const json analyzed = post(session_path(id) + "/analyze", "{}");
    EXPECT_EQ(analyzed["analysis"]["status"], "ready");
    EXPECT_EQ(analyzed["analysis"]["landmarks_count"], 468);
    const vips::VImage mask = data_url_image(analyzed["maskPreviewDataUrl"], "image/png");
    EXPECT_EQ(mask.width(), 512);
    EXPECT_EQ(mask.bands(), 4);
    EXPECT_TRUE(analyzed["metrics"].is_object());
    EXPECT_TRUE(analyzed["capabilities"].is_object());
    EXPECT_EQ(body_of(client().Get(session_path(id)))["analysis"], analyzed["analysis"]);

    const json previewed =
        post(session_path(id) + "/preview", R"({"balanceSettings": {"enabled": true, "strength": 1}})");
    EXPECT_EQ(previewed["analysis"]["status"], "ready");
    EXPECT_EQ(previewed["analysis"]["landmarks_count"], 468);
    EXPECT_TRUE(previewed["metrics"].is_object());
}

TEST_F(EditorRoutes, AnUnavailableAnalysisIsReproducedWithoutTheDetector) {
    // On a plain grey image the detector would answer "no face"; the stored
    // record's own verdict must come back instead.
    const std::string id = open_file("grey.png", image_bytes(400, 400, 3, "png"));
    const json analyzed = post(session_path(id) + "/analyze", R"({"landmarks": [[0.5, 0.5]], "confidence": 0.9})");
    EXPECT_EQ(analyzed["analysis"]["status"], "unavailable");
    EXPECT_EQ(analyzed["maskPreviewDataUrl"], nullptr);
    const std::string message = analyzed["analysis"]["message"];
    for (int i = 0; i < 2; ++i) {
        const json previewed = post(session_path(id) + "/preview", "{}");
        EXPECT_EQ(previewed["analysis"], analyzed["analysis"]);
    }
    // Without landmarks a new analysis starts from the record too.
    EXPECT_EQ(post(session_path(id) + "/analyze", "{}")["analysis"], analyzed["analysis"]);
    // The detector's own verdict on a new session is kept the same way.
    const std::string other = open("/api/result-image/grey.png")["sessionId"];
    const json detected = post(session_path(other) + "/analyze", "{}");
    EXPECT_EQ(detected["analysis"]["status"], "unavailable");
    EXPECT_NE(detected["analysis"]["message"], message);
    EXPECT_EQ(post(session_path(other) + "/preview", "{}")["analysis"], detected["analysis"]);
}

TEST_F(EditorRoutes, ApplyWritesANewPngAndEndsTheSession) {
    std::vector<unsigned char> pixels(200 * 160 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i % 4 == 3 ? 77 : 150);
    const std::string id = open_file(". . .png", encode_png({pixels.data(), 200, 160, 4}));
    const json applied = post(session_path(id) + "/apply", R"({"globalAdjustments": {"exposure": 0.3}})");
    const std::string url = applied["resultUrl"];
    static const std::regex pattern("/api/result-image/%E8%AF%81%E4%BB%B6%E7%85%A7_edited_[0-9a-f]{12}\\.png");
    EXPECT_TRUE(std::regex_match(url, pattern)) << url;
    EXPECT_EQ(applied["downloadUrl"], "/api/download-image/" + url.substr(std::string("/api/result-image/").size()));
    EXPECT_EQ(applied["resultId"], ". .");  // the stem ". . " as opened, trimmed
    std::vector<fs::path> edited;
    for (const auto& entry : fs::directory_iterator(results())) {
        if (entry.path().filename().string().find("_edited_") != std::string::npos) edited.push_back(entry.path());
    }
    ASSERT_EQ(edited.size(), 1u);
    const vips::VImage written = vips::VImage::new_from_file(edited[0].c_str());
    EXPECT_EQ(written.bands(), 4);
    EXPECT_EQ(written.extract_band(3).max(), 77);
    EXPECT_TRUE(fs::exists(results() / ". . .png"));

    const auto after = client().Get(session_path(id));
    EXPECT_EQ(after->status, 404);
    EXPECT_EQ(body_of(after), json({{"success", false}, {"message", EXPIRED}}));
}

// A preview keeps its session's full-size decode, reserved in the memory
// budget: an apply renders from it to the same pixels as from the file, and
// the reservation goes with the apply or the closed session.
TEST_F(EditorRoutes, APreviewKeepsTheSourceForApplyUntilTheSessionEnds) {
    ImageMemoryBudget& budget = image_memory_budget();
    const std::size_t idle = budget.in_use();
    const std::string state = R"({"globalAdjustments": {"exposure": 0.3, "contrast": 0.2, "saturation": 0.1}})";
    const auto apply = [&](const std::string& id) {
        const std::string url = post(session_path(id) + "/apply", state)["resultUrl"];
        const fs::path file = results() / url.substr(std::string("/api/result-image/").size());
        return vips::VImage::new_from_file(file.c_str()).copy_memory();
    };
    const vips::VImage from_file = apply(open("/api/result-image/portrait.png")["sessionId"]);
    EXPECT_EQ(budget.in_use(), idle);

    const std::string previewed = open("/api/result-image/portrait.png")["sessionId"];
    post(session_path(previewed) + "/preview", state);
    const vips::VImage portrait = vips::VImage::new_from_file(PORTRAIT.c_str());
    EXPECT_EQ(budget.in_use(),
              idle + static_cast<std::size_t>(portrait.width()) * portrait.height() * portrait.bands());
    const vips::VImage from_kept = apply(previewed);
    EXPECT_EQ(budget.in_use(), idle);
    ASSERT_EQ(from_kept.bands(), from_file.bands());
    EXPECT_EQ((from_kept - from_file).abs().max(), 0);

    const std::string closed = open("/api/result-image/portrait.png")["sessionId"];
    post(session_path(closed) + "/preview", state);
    EXPECT_GT(budget.in_use(), idle);
    ASSERT_EQ(client().Delete(session_path(closed))->status, 200);
    EXPECT_EQ(budget.in_use(), idle);
}

TEST_F(EditorRoutes, EditedNamesFollowTheStemRules) {
    struct Case {
        std::string source;
        std::string stem;
    };
    const std::vector<Case> cases = {
        {"portrait.png", "portrait"},
        {"a<b>:c??d.png", "a_b_c_d"},
        {" .x. .png", "x"},
        {"...png", "证件照"},
        {std::string(100, 'y') + ".png", std::string(80, 'y')},
        {"tab\there.png", "tab_here"},
    };
    for (const Case& c : cases) {
        const std::string name = detail::edited_result_name(c.source);
        EXPECT_TRUE(std::regex_match(
            name, std::regex(std::regex_replace(c.stem, std::regex("[.?*+^$()\\[\\]{}|\\\\]"), "\\$&") +
                             "_edited_[0-9a-f]{12}\\.png")))
            << c.source << " -> " << name;
    }
}

TEST_F(EditorRoutes, FailureTable) {
    const std::string unknown(43, 'q');
    for (const std::string& suffix : {"/analyze", "/preview", "/apply"}) {
        EXPECT_EQ(post(session_path(unknown) + suffix, "{}", 404), json({{"success", false}, {"message", EXPIRED}}));
    }
    EXPECT_EQ(client().Get(session_path("short"))->status, 404);
    EXPECT_EQ(body_of(client().Delete(session_path(unknown))), json({{"success", true}, {"deleted", false}}));

    // An undecodable source is the caller's (400); a failing plug-in is ours (500).
    const std::string id = open("/api/result-image/portrait.png")["sessionId"];
    write_file_atomic(results() / "portrait.png", "not an image any more");
    EXPECT_EQ(post(session_path(id) + "/preview", "{}", 400)["success"], false);
    fs::copy_file(PORTRAIT, results() / "portrait.png", fs::copy_options::overwrite_existing);

    use_plugin("MALFORMED");
    EXPECT_EQ(post(session_path(id) + "/preview", "{}", 500), json({{"success", false}, {"message", "预览生成失败"}}));
    EXPECT_EQ(post(session_path(id) + "/apply", "{}", 500), json({{"success", false}, {"message", "应用调色失败"}}));
    const std::string log = log_text();
    EXPECT_NE(log.find("ERROR - Color adjustment preview failed"), std::string::npos);
    EXPECT_NE(log.find("ERROR - Color adjustment apply failed"), std::string::npos);
    // The failed apply left no file behind and the session alive.
    for (const auto& entry : fs::directory_iterator(results())) {
        EXPECT_EQ(entry.path().filename().string().find("_edited_"), std::string::npos);
    }
    EXPECT_EQ(client().Get(session_path(id))->status, 200);
}

TEST_F(EditorRoutes, ParallelPreviewsOfOneSession) {
    use_plugin("good");
    const std::string id = open("/api/result-image/portrait.png")["sessionId"];
    std::vector<std::thread> threads;
    std::vector<int> statuses(6);
    for (std::size_t t = 0; t < statuses.size(); ++t) {
        threads.emplace_back([&, t] {
            httplib::Client own("127.0.0.1", frame.port());
            own.set_read_timeout(60, 0);
            auto result =
                own.Post(session_path(id) + "/preview",
                         R"({"globalAdjustments": {"exposure": )" + std::to_string(0.1 * t) + "}}", "application/json");
            statuses[t] = result ? result->status : -1;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Each is rendered, or abandoned (409) when a newer one overtook it; the newest is always answered.
    EXPECT_NE(std::count(statuses.begin(), statuses.end(), 200), 0);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200) + std::count(statuses.begin(), statuses.end(), 409),
              static_cast<long>(statuses.size()));
}

// With the process's image memory taken, a first preview (the source's
// decode) waits its turn, then answers busy.
TEST_F(EditorRoutes, AFullMemoryBudgetAnswersBusy) {
    const std::string id = open("/api/result-image/portrait.png")["sessionId"];
    ImageMemoryBudget& budget = image_memory_budget();
    budget.set_wait(std::chrono::milliseconds(30));
    {
        const ImageMemoryBudget::Reservation everything = budget.reserve(budget.capacity());
        EXPECT_EQ(post(session_path(id) + "/preview", "{}", 503)["message"], "系统繁忙，请稍后重试");
    }
    budget.set_wait(DEFAULT_IMAGE_MEMORY_WAIT);
    post(session_path(id) + "/preview", "{}");
}

// A plug-in that crashes in its render costs that one render in its helper
// process: the service goes on answering, and the preview is the built-in
// render. One that never returns is given up at the time limit.
TEST_F(EditorRoutes, AFaultyPluginFallsBackToTheBuiltInRender) {
    const std::string id = open("/api/result-image/portrait.png")["sessionId"];
    const std::string state = R"({"globalAdjustments": {"exposure": 0.4}})";
    const std::string built_in = post(session_path(id) + "/preview", state)["previewDataUrl"];

    use_plugin("CRASHES");
    EXPECT_EQ(post(session_path(id) + "/preview", state)["previewDataUrl"], built_in);
    auto alive = client().Get(session_path(id));
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);
    EXPECT_NE(log_text().find("Retouch plug-in render failed"), std::string::npos);

    use_plugin("LOOPS");
    const Image image(64, 48, 3);
    const ParsedEditState parsed = parse_edit_state(JsonValue::parse(R"({"globalAdjustments": {"exposure": 1}})"));
    const Image rendered = render_color_adjustment_state(image, parsed, nullptr, std::chrono::milliseconds(300));
    EXPECT_EQ(rendered, apply_global_adjustments(image, parsed.global_adjustments));
    EXPECT_NE(log_text().find("no answer within 300 ms"), std::string::npos);
}

// The plug-in's neck mask is asked for only where the balance uses it: a face
// and neck scope on a ready analysis.
TEST_F(EditorRoutes, TheNeckMaskIsRasterizedOnlyForAFaceAndNeckBalance) {
    use_plugin("NECK_CRASHES");
    const std::string id = open("/api/result-image/portrait.png")["sessionId"];
    ASSERT_EQ(post(session_path(id) + "/analyze", "{}")["analysis"]["status"], "ready");
    const std::string neck =
        R"({"editState": {"neckMask": [{"tool": "paint", "points": [[0.5, 0.8]], "size": 20, "feather": 0.5, "strength": 1}], )";
    post(session_path(id) + "/preview",
         neck + R"("balanceSettings": {"enabled": true, "strength": 1, "scope": "face"}}})");
    EXPECT_EQ(log_text().find("Retouch plug-in neck mask failed"), std::string::npos);
    post(session_path(id) + "/preview",
         neck + R"("balanceSettings": {"enabled": true, "strength": 1, "scope": "face_neck"}}})");
    EXPECT_NE(log_text().find("Retouch plug-in neck mask failed"), std::string::npos);
}

TEST_F(EditorRoutes, EvictionAndCleanUpTakeAbandonedUploads) {
    ColorAdjustmentSessionStore small({results(), storage_paths().cache_dir}, 60, 1);
    remove_uploads_with_their_sessions(small);
    const fs::path first = results() / ("color_adjustment_upload_" + std::string(32, 'a') + ".png");
    const fs::path second = results() / ("color_adjustment_upload_" + std::string(32, 'b') + ".png");
    fs::copy_file(PORTRAIT, first);
    fs::copy_file(PORTRAIT, second);
    small.create(first);
    small.create(second);  // evicts the first session, and its upload goes
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));

    // Left over from an earlier run: old ones go, a fresh one and one in use stay.
    const fs::path orphan = results() / ("color_adjustment_upload_" + std::string(32, 'c') + ".jpg");
    const fs::path fresh = results() / ("color_adjustment_upload_" + std::string(32, 'd') + ".jpg");
    const fs::path lookalike = results() / ("color_adjustment_upload_" + std::string(32, 'E') + ".jpg");
    for (const fs::path& file : {orphan, fresh, lookalike}) fs::copy_file(PORTRAIT, file);
    const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(120);
    for (const fs::path& file : {orphan, second, lookalike}) fs::last_write_time(file, old);
    EXPECT_EQ(clean_up_color_adjustment_sessions(small), 1);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_TRUE(fs::exists(lookalike));
    EXPECT_TRUE(fs::exists(results() / "portrait.png"));
}

}  // namespace
}  // namespace fotaro

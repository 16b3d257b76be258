#include "output/save_routes.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "output/batch_progress.h"
#include "output/output_routes.h"
#include "output/save_dialogs.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace fotaro::output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A 130 x 140 RGBA image, left half opaque red, right half fully transparent, at 300 dpi.
std::string half_transparent_png() {
    std::vector<unsigned char> pixels;
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 130; ++x)
            pixels.insert(pixels.end(), {255, 0, 0, static_cast<unsigned char>(x < 65 ? 255 : 0)});
    return encode_png({pixels.data(), 130, 140, 4}, Resolution{300, 300});
}

std::vector<double> pixel_at(const std::string& image_bytes, int x, int y) {
    return vips::VImage::new_from_buffer(image_bytes, "").getpoint(x, y);
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SaveRoutes : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_output_tests"), 0); }

    void SetUp() override {
        RouteTest::SetUp();
        results = storage_paths().results_dir;
        write_file_atomic(results / "a.png", png);
        write_file_atomic(results / "notes.txt", "not an image");
        set_chooser_for_tests({[this](const std::string& suggested, const std::string& start) {
                                   std::lock_guard lock(mutex);
                                   suggestions.push_back(suggested);
                                   save_starts.push_back(start);
                                   return chosen_file;
                               },
                               [this](const std::string& start) {
                                   std::lock_guard lock(mutex);
                                   folder_starts.push_back(start);
                                   return chosen_folder;
                               }});
    }
    void TearDown() override {
        set_chooser_for_tests({});
        RouteTest::TearDown();
    }

    httplib::Result post(const std::string& path, const json& body) {
        return frame.client().Post(path, body.dump(), "application/json");
    }
    std::string own_address(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(frame.port()) + path;
    }

    const std::string png = half_transparent_png();
    fs::path results;
    testing::TempDir chosen_dir;
    std::mutex mutex;
    std::vector<std::string> suggestions;
    std::vector<std::string> save_starts;    // the folder each save dialog opened in
    std::vector<std::string> folder_starts;  // and each folder dialog
    std::vector<std::string> chosen_file;
    std::vector<std::string> chosen_folder = {chosen_dir.path().string()};
    testing::RunningFrame frame{register_output_routes};
};

TEST_F(SaveRoutes, SingleSaveWithoutFormatCopiesTheFileAsItIs) {
    chosen_file = {(chosen_dir / "copy.jpg").string()};
    write_file_atomic(chosen_dir / "copy.jpg", "the user's old file");
    auto answer = post("/api/save-image-local", {{"url", "/api/result-image/a.png"}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(testing::body_of(answer), json({{"success", true}, {"path", (chosen_dir / "copy.jpg").string()}}));
    EXPECT_EQ(read_file_bytes(chosen_dir / "copy.jpg"), png);
    EXPECT_EQ(suggestions, std::vector<std::string>{"a.png"});
    EXPECT_EQ(entries_of(chosen_dir.path()), std::vector<std::string>{"copy.jpg"});  // no temporary file left
}

TEST_F(SaveRoutes, SingleSaveAsJpegFlattensOnWhiteAndKeepsTheResolution) {
    chosen_file = {(chosen_dir / "new" / "out.png").string()};
    auto answer = post("/api/save-image-local", {{"downloadUrl", own_address("/api/download-image/a.png")},
                                                 {"filename", "x/y/photo.png"},
                                                 {"format", " JPEG "}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    const fs::path target = chosen_dir / "new" / "out.jpg";
    EXPECT_EQ(testing::body_of(answer)["path"], target.string());
    EXPECT_EQ(suggestions, std::vector<std::string>{"photo.jpg"});
    std::string jpeg = read_file_bytes(target);
    ASSERT_EQ(jpeg.substr(0, 2), "\xff\xd8");
    std::vector<double> opaque = pixel_at(jpeg, 10, 70), transparent = pixel_at(jpeg, 120, 70);
    EXPECT_GT(opaque[0], 240);
    EXPECT_LT(opaque[1], 20);
    for (double band : transparent) EXPECT_GT(band, 245);
    auto dpi = read_stored_resolution(jpeg);
    ASSERT_TRUE(dpi);
    EXPECT_NEAR(dpi->x, 300, 0.5);
}

TEST_F(SaveRoutes, NullFormatMeansPngWithTransparencyKept) {
    chosen_file = {(chosen_dir / "out.jpg").string()};
    auto answer = post("/api/save-image-local", {{"url", "/api/result-image/a.png"}, {"format", nullptr}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    std::string saved = read_file_bytes(chosen_dir / "out.png");
    EXPECT_EQ(pixel_at(saved, 120, 70).size(), 4u);
    EXPECT_EQ(pixel_at(saved, 120, 70)[3], 0);
    EXPECT_EQ(suggestions, std::vector<std::string>{"a.png"});
}

// The dialog confirmed replacing a.png; the a.jpg the format change leads to was never confirmed.
TEST_F(SaveRoutes, FormatChangeNeverReplacesAnUnconfirmedFile) {
    write_file_atomic(chosen_dir / "a.jpg", "keep me");
    chosen_file = {(chosen_dir / "a.png").string()};
    auto answer = post("/api/save-image-local", {{"url", "/api/result-image/a.png"}, {"format", "jpg"}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(testing::body_of(answer)["path"], (chosen_dir / "a_2.jpg").string());
    EXPECT_EQ(read_file_bytes(chosen_dir / "a.jpg"), "keep me");
    EXPECT_TRUE(fs::exists(chosen_dir / "a_2.jpg"));
}

TEST_F(SaveRoutes, SingleSaveOfBase64Text) {
    chosen_file = {(chosen_dir / "b64.png").string()};
    auto answer = post("/api/save-image-local", {{"imageB64", base64_encode(png)}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(read_file_bytes(chosen_dir / "b64.png"), png);
    EXPECT_EQ(suggestions, std::vector<std::string>{"photo_layout.png"});
}

TEST_F(SaveRoutes, SingleSaveRefusals) {
    struct Case {
        json body;
        bool dialog_answers;
        int status;
        std::string message;
    };
    const std::string outside = "/api/result-image/../config.json";
    const std::vector<Case> cases = {
        {json::object(), true, 404, "文件不存在或不允许保存"},
        {{{"url", "/api/result-image/missing.png"}}, true, 404, "文件不存在或不允许保存"},
        {{{"url", outside}}, true, 404, "文件不存在或不允许保存"},
        {{{"url", "/api/result-image/..%2fconfig.json"}}, true, 404, "文件不存在或不允许保存"},
        {{{"url", "/api/result-image/%2e%2e%5Cconfig.json"}}, true, 404, "文件不存在或不允许保存"},
        {{{"url", "http://evil.example/api/result-image/a.png"}}, true, 404, "文件不存在或不允许保存"},
        {{{"image_b64", "data:image/png;base64,AAAA"}}, true, 400, "排版图片编码无效"},
        {{{"image_b64", ""}, {"imageB64", 7}}, true, 400, "排版图片过大"},
        {{{"image_b64", false}, {"imageB64", ""}}, true, 404, "文件不存在或不允许保存"},
        {{{"image_b64", base64_encode("GIF89a")}}, true, 400, "仅支持 JPG、PNG 和 WEBP 图片"},
        {{{"url", "/api/result-image/a.png"}}, false, 409, "已取消保存或当前环境不支持本地保存框"},
        {{{"url", "/api/result-image/notes.txt"}, {"format", "png"}}, true, 400, ""},
    };
    for (const Case& c : cases) {
        chosen_file =
            c.dialog_answers ? std::vector<std::string>{(chosen_dir / "t.png").string()} : std::vector<std::string>{};
        auto answer = post("/api/save-image-local", c.body);
        ASSERT_EQ(answer->status, c.status) << c.body;
        json body = testing::body_of(answer);
        EXPECT_EQ(body["success"], false) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(body["message"], c.message) << c.body;
        }
        EXPECT_FALSE(body["message"].get<std::string>().empty()) << c.body;
        EXPECT_EQ(body.contains("cancelled"), c.status == 409) << c.body;
        EXPECT_FALSE(fs::exists(chosen_dir / "t.png")) << c.body;
    }
}

TEST_F(SaveRoutes, AFileThatCannotBeWrittenIsNamedInChinese) {
    write_file_atomic(chosen_dir / "a-file", "");
    const fs::path target = chosen_dir / "a-file" / "x.png";
    chosen_file = {target.string()};
    for (const json& format : {json("png"), json()}) {
        json body = {{"url", "/api/result-image/a.png"}};
        if (!format.is_null()) body["format"] = format;
        auto answer = post("/api/save-image-local", body);
        ASSERT_EQ(answer->status, 500) << answer->body;
        EXPECT_EQ(testing::body_of(answer)["message"], "无法保存到“" + target.string() + "”：文件夹不存在");
    }
    EXPECT_EQ(entries_of(chosen_dir.path()), std::vector<std::string>{"a-file"});
}

class BatchSave : public SaveRoutes {
protected:
    void SetUp() override {
        SaveRoutes::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    static json item(const std::string& url, const std::string& filename) {
        return {{"url", url}, {"filename", filename}};
    }
    clock::ScopedClock end_of_january{[] { return sys_days(2025y / 1 / 31) + 23h + 59min + 59s; }};
};

TEST_F(BatchSave, SavesWhatResolvesAndCountsTheRestAsSkipped) {
    write_file_atomic(storage_paths().cache_dir / "b.jpg", "cached bytes");
    json items = {item("/api/result-image/a.png", "证件照 1.png"), item("/api/result-image/missing.png", "x"),
                  json{{"downloadUrl", "/api/download/b.jpg"}, {"filename", "证件照 1.png"}}};
    auto answer = post("/api/save-batch-local", {{"items", items}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    const fs::path folder = chosen_dir / "批量证件照_20250131_235959";
    EXPECT_EQ(testing::body_of(answer), json({{"success", true},
                                              {"count", 2},
                                              {"path", folder.string()},
                                              {"files", {"证件照 1.png", "证件照 1_2.png"}},
                                              {"failed", json::array()},
                                              {"skipped", 1}}));
    EXPECT_EQ(read_file_bytes(folder / "证件照 1.png"), png);
    EXPECT_EQ(read_file_bytes(folder / "证件照 1_2.png"), "cached bytes");
    EXPECT_EQ(entries_of(chosen_dir.path()), std::vector<std::string>{"批量证件照_20250131_235959"});
}

TEST_F(BatchSave, TakesTheFirstThousandItems) {
    json items = json::array();
    for (int i = 0; i < 1200; ++i) items.push_back(item("/api/result-image/a.png", "p"));
    auto answer = post("/api/save-batch-local", {{"items", items}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    json body = testing::body_of(answer);
    EXPECT_EQ(body["count"], 1000);
    EXPECT_EQ(body["skipped"], 200);
    EXPECT_EQ(body["files"][999], "p_1000.png");
    EXPECT_EQ(entries_of(body["path"].get<std::string>()).size(), 1000u);
}

TEST_F(BatchSave, ConvertsAndNamesByTheFormat) {
    fs::create_directory(chosen_dir / "批量证件照_20250131_235959");  // taken: the new folder gets a suffix
    json items = {item("/api/result-image/a.png", "one.png"), item("/api/result-image/a.png", "")};
    auto answer = post("/api/save-batch-local", {{"items", items}, {"format", "jpeg"}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    json body = testing::body_of(answer);
    EXPECT_EQ(body["files"], json({"one.jpg", "a.jpg"}));
    fs::path folder = body["path"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), chosen_dir.path());
    EXPECT_TRUE(folder.filename().string().starts_with("批量证件照_20250131_235959_"));
    EXPECT_EQ(folder.filename().string().size(), std::string("批量证件照_20250131_235959_").size() + 6);
    auto dpi = read_stored_resolution(read_file_bytes(folder / "a.jpg"));
    ASSERT_TRUE(dpi);
    EXPECT_NEAR(dpi->y, 300, 0.5);
}

// The export options reach every file of a batch, and a sheet saved as PDF
// gets a .pdf name; a refused option is answered in the save routes' shape.
TEST_F(BatchSave, ExportOptionsApplyToEveryFile) {
    const json options = {{"dpi", 350}, {"width_px", 358}, {"height_px", 441}, {"max_kb", 20}};
    json items = {item("/api/result-image/a.png", "one"), item("/api/result-image/a.png", "two")};
    auto answer = post("/api/save-batch-local", {{"items", items}, {"format", "jpg"}, {"export", options}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json body = testing::body_of(answer);
    EXPECT_EQ(body["files"], json({"one.jpg", "two.jpg"}));
    for (const char* name : {"one.jpg", "two.jpg"}) {
        const std::string bytes = read_file_bytes(fs::path(body["path"].get<std::string>()) / name);
        EXPECT_LE(bytes.size(), 20u * 1024);
        EXPECT_NEAR(read_stored_resolution(bytes)->x, 350, 0.5);
        EXPECT_EQ(vips::VImage::new_from_buffer(bytes, "").width(), 358);
    }

    chosen_file = {(chosen_dir / "sheet.png").string()};
    auto pdf = post("/api/save-image-local", {{"url", "/api/result-image/a.png"}, {"format", "pdf"}});
    ASSERT_EQ(pdf->status, 200) << pdf->body;
    EXPECT_EQ(testing::body_of(pdf)["path"], (chosen_dir / "sheet.pdf").string());
    EXPECT_TRUE(read_file_bytes(chosen_dir / "sheet.pdf").starts_with("%PDF-"));

    auto refused = post("/api/save-image-local", {{"url", "/api/result-image/a.png"}, {"export", {{"max_kb", 30}}}});
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(testing::body_of(refused),
              json({{"success", false}, {"message", "文件大小限制只适用于 JPEG 格式，请选择 JPG"}}));
}

TEST_F(BatchSave, AnItemThatFailsIsNamedAndTheRestAreSaved) {
    std::string long_chinese;
    for (int i = 0; i < 100; ++i) long_chinese += "照";
    json items = {item("/api/result-image/a.png", "1"), item("/api/result-image/notes.txt", "3"),
                  item("/api/result-image/a.png", long_chinese)};
    auto answer = post("/api/save-batch-local", {{"items", items}, {"format", "png"}});
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json body = testing::body_of(answer);
    const std::string cut = long_chinese.substr(0, 240) + ".png";
    EXPECT_EQ(body["files"], json({"1.png", cut}));
    EXPECT_EQ(body["failed"], json({{{"name", "3.png"}, {"message", "文件不是有效图片或图片已损坏"}}})) << body;
    EXPECT_EQ(entries_of(body["path"].get<std::string>()), (std::vector<std::string>{"1.png", cut}));

    // Only failures: nothing is left behind, and the answer says why.
    answer = post("/api/save-batch-local", {{"items", {item("/api/result-image/notes.txt", "3")}}, {"format", "png"}});
    ASSERT_EQ(answer->status, 400) << answer->body;
    EXPECT_EQ(testing::body_of(answer)["message"], "没有保存任何文件：文件不是有效图片或图片已损坏");
    EXPECT_EQ(entries_of(chosen_dir.path()).size(), 1u);
}

TEST_F(BatchSave, AFolderThatCannotBeWrittenIsNamedInChinese) {
    write_file_atomic(chosen_dir / "a-file", "");
    const struct {
        fs::path folder;
        std::string reason;
    } cases[] = {
        {chosen_dir / "missing", "文件夹不存在"},
        {chosen_dir / "a-file", "文件夹不存在"},
    };
    for (const auto& c : cases) {
        chosen_folder = {c.folder.string()};
        for (const json& format : {json("png"), json()}) {
            json body = {{"items", {item("/api/result-image/a.png", "1")}}};
            if (!format.is_null()) body["format"] = format;
            auto answer = post("/api/save-batch-local", body);
            ASSERT_EQ(answer->status, 500) << answer->body;
            EXPECT_EQ(testing::body_of(answer)["message"], "无法保存到文件夹“" + c.folder.string() + "”：" + c.reason);
        }
    }
    EXPECT_EQ(entries_of(chosen_dir.path()), std::vector<std::string>{"a-file"});
}

// Each kind of dialog opens where the user last chose in it; a cancelled one changes nothing.
TEST_F(BatchSave, DialogsStartInTheFolderLastChosenForTheirKind) {
    const fs::path photos = chosen_dir / "photos";
    fs::create_directory(photos);
    const json single = {{"url", "/api/result-image/a.png"}};
    const json batch = {{"items", {item("/api/result-image/a.png", "1")}}};
    chosen_file = {(photos / "one.png").string()};
    EXPECT_EQ(post("/api/save-image-local", single)->status, 200);
    chosen_file = {};
    EXPECT_EQ(post("/api/save-image-local", single)->status, 409);
    chosen_file = {(chosen_dir / "two.png").string()};
    EXPECT_EQ(post("/api/save-image-local", single)->status, 200);
    EXPECT_EQ(post("/api/save-image-local", single)->status, 200);
    EXPECT_EQ(post("/api/save-batch-local", batch)->status, 200);
    chosen_folder = {photos.string()};
    EXPECT_EQ(post("/api/save-batch-local", batch)->status, 200);
    EXPECT_EQ(post("/api/save-batch-local", batch)->status, 200);
    std::lock_guard lock(mutex);
    EXPECT_EQ(save_starts,
              (std::vector<std::string>{"", photos.string(), photos.string(), chosen_dir.path().string()}));
    EXPECT_EQ(folder_starts, (std::vector<std::string>{"", chosen_dir.path().string(), photos.string()}));
}

TEST_F(BatchSave, Refusals) {
    struct Case {
        json body;
        bool dialog_answers;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::object(), true, 400, "没有可保存的批量结果"},
        {{{"items", json::array()}}, true, 400, "没有可保存的批量结果"},
        {{{"items", "a.png"}}, true, 400, "没有可保存的批量结果"},
        {{{"items", {item("/api/result-image/..%2Fa.png", "x"), "/api/result-image/a.png", 5}}},
         true,
         404,
         "结果文件不存在或不允许保存"},
        {{{"items", {item("/api/result-image/a.png", "x")}}}, false, 409, "已取消批量下载或当前环境不支持文件夹选择框"},
    };
    for (const Case& c : cases) {
        chosen_folder =
            c.dialog_answers ? std::vector<std::string>{chosen_dir.path().string()} : std::vector<std::string>{};
        auto answer = post("/api/save-batch-local", c.body);
        ASSERT_EQ(answer->status, c.status) << c.body;
        json body = testing::body_of(answer);
        EXPECT_EQ(body["message"], c.message) << c.body;
        EXPECT_EQ(body["success"], false);
        EXPECT_EQ(body.contains("cancelled"), c.status == 409) << c.body;
    }
    EXPECT_TRUE(entries_of(chosen_dir.path()).empty());
}

// The store keeps the newest batches only, counts no further than the total,
// and starts a reused id afresh.
TEST(BatchProgressStore, CountsAndForgetsTheOldest) {
    BatchProgress progress;
    progress.begin("first", 2);
    for (int i = 0; i < 3; ++i) progress.advance("first");
    progress.advance("unknown");
    auto first = progress.find("first");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->done, 2u);
    EXPECT_FALSE(first->finished);
    progress.finish("first");
    EXPECT_TRUE(progress.find("first")->finished);
    progress.begin("first", 5);
    EXPECT_EQ(progress.find("first")->done, 0u);
    EXPECT_FALSE(progress.find("first")->finished);

    for (std::size_t i = 1; i < BatchProgress::KEPT_BATCHES; ++i) progress.begin("b" + std::to_string(i), 1);
    EXPECT_TRUE(progress.find("first"));
    progress.begin("one more", 1);
    EXPECT_FALSE(progress.find("first"));
    EXPECT_TRUE(progress.find("b1"));
    EXPECT_FALSE(progress.find("unknown"));
}

// A batch held after its second item: the progress route tells 2 of 4 while
// the save request is open, and 4 of 4, finished, once it is answered.
TEST_F(BatchSave, ProgressAdvancesWhileTheBatchRunsAndEnds) {
    std::mutex hook_mutex;
    std::condition_variable changed;
    std::size_t items_done = 0;
    bool released = false;
    detail::set_batch_item_hook_for_tests([&] {
        std::unique_lock lock(hook_mutex);
        ++items_done;
        changed.notify_all();
        if (items_done == 2) changed.wait(lock, [&] { return released; });
    });
    httplib::Client poller("127.0.0.1", frame.port());
    auto progress_of = [&](const std::string& id) {
        auto answer = poller.Get("/api/save-batch-progress/" + id);
        return std::pair(answer->status, testing::body_of(answer));
    };
    EXPECT_EQ(progress_of("page-1").first, 404);  // no batch under that id yet

    json items = json::array();
    for (int i = 0; i < 4; ++i) items.push_back(item("/api/result-image/a.png", "p"));
    std::optional<httplib::Result> saved;
    std::thread saving([&] {
        httplib::Client saver("127.0.0.1", frame.port());
        saved = saver.Post("/api/save-batch-local", json({{"items", items}, {"progress_id", "page-1"}}).dump(),
                           "application/json");
    });
    {
        std::unique_lock lock(hook_mutex);
        changed.wait(lock, [&] { return items_done == 2; });
    }
    EXPECT_EQ(progress_of("page-1"),
              std::pair(200, json({{"success", true}, {"done", 2}, {"total", 4}, {"finished", false}})));
    {
        std::lock_guard lock(hook_mutex);
        released = true;
    }
    changed.notify_all();
    saving.join();
    detail::set_batch_item_hook_for_tests({});
    ASSERT_EQ((*saved)->status, 200) << (*saved)->body;
    EXPECT_EQ(testing::body_of(*saved)["count"], 4);
    EXPECT_EQ(progress_of("page-1"),
              std::pair(200, json({{"success", true}, {"done", 4}, {"total", 4}, {"finished", true}})));
}

// An id that is not one is refused before any dialog; a batch cancelled in the
// dialog never began.
TEST_F(BatchSave, ProgressIdsThatAreNoneAndCancelledBatches) {
    const json items = {item("/api/result-image/a.png", "p")};
    for (const json& id : {json(""), json("a/b"), json(std::string(65, 'x')), json(7)}) {
        auto answer = post("/api/save-batch-local", {{"items", items}, {"progress_id", id}});
        ASSERT_EQ(answer->status, 400) << id;
        EXPECT_EQ(testing::body_of(answer)["message"], "批量保存的进度编号无效");
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(folder_starts.empty());
    }
    chosen_folder = {};
    EXPECT_EQ(post("/api/save-batch-local", {{"items", items}, {"progress_id", "cancelled"}})->status, 409);
    EXPECT_EQ(frame.client().Get("/api/save-batch-progress/cancelled")->status, 404);
}

}  // namespace
}  // namespace fotaro::output

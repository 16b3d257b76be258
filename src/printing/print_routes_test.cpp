#include "printing/print_routes.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/image_memory_budget.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "platform/printer_dialog.h"
#include "support/private_cupsd.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fotaro::printing {
namespace {

namespace fs = std::filesystem;

class PrintRoutes : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }

    httplib::Result post(const std::string& path, const std::string& body) {
        return frame.client().Post(path, body, "application/json");
    }
    void require_cupsd() {
        if (!testing::PrivateCupsd::shared().unavailable().empty())
            GTEST_SKIP() << testing::PrivateCupsd::shared().unavailable();
    }

    testing::RunningFrame frame{register_print_routes};
};

TEST_F(PrintRoutes, PresetsRoundTripThroughTheFile) {
    auto empty = frame.client().Get("/api/quick-print-config");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(testing::body_of(empty), json::array());

    const json presets = json::array({{{"name", "六寸 彩色"}, {"copies", 2}}, 3});
    auto saved = post("/api/quick-print-config", presets.dump());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
    EXPECT_EQ(testing::body_of(saved), (json{{"success", true}}));
    EXPECT_EQ(read_file_bytes(storage_paths().quick_print_config_file), presets.dump(2));
    EXPECT_EQ(testing::body_of(frame.client().Get("/api/quick-print-config")), presets);

    for (const char* refused : {R"({"name": "x"})", "not json", ""}) {
        auto answer = post("/api/quick-print-config", refused);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << refused;
        EXPECT_EQ(testing::body_of(answer), (json{{"error", "无效的预设数据"}, {"success", false}}));
    }
    EXPECT_EQ(testing::body_of(frame.client().Get("/api/quick-print-config")), presets);

    write_file_atomic(storage_paths().quick_print_config_file, "[1, ");
    auto broken = frame.client().Get("/api/quick-print-config");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(testing::body_of(broken), (json{{"error", "预设文件已损坏"}, {"success", false}}));
}

TEST_F(PrintRoutes, IccPickWithoutWindowIsCancelled) {
    auto answer = post("/api/print/icc-profiles/pick", "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(testing::body_of(answer), (json{{"cancelled", true}, {"success", true}}));
    auto listing = frame.client().Get("/api/print/icc-profiles");
    ASSERT_TRUE(listing);
    EXPECT_EQ(testing::body_of(listing)["success"], true);
    EXPECT_TRUE(testing::body_of(listing)["profiles"].is_array());
}

TEST_F(PrintRoutes, PrintersWithoutDefaultAreListed) {
    require_cupsd();
    auto answer = frame.client().Get("/api/printers");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(testing::body_of(answer), (json{{"default", ""}, {"printers", {"FotaroPDF"}}}));
}

TEST_F(PrintRoutes, QuickPrintAnswersTheJobOrTheRefusal) {
    require_cupsd();
    std::vector<unsigned char> pixels(1795 * 1205 * 3, 90);
    const std::string png = encode_png({pixels.data(), 1795, 1205, 3}, Resolution{300, 300});
    auto printed = post("/api/print/quick",
                        json{{"image_b64", base64_encode(png)}, {"config", {{"printer", "FotaroPDF"}}}}.dump());
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->status, 200) << printed->body;
    const json body = testing::body_of(printed);
    EXPECT_EQ(body["success"], true);
    const fs::path pdf = testing::PrivateCupsd::shared().job_pdf(body["job_id"].get<int>());
    EXPECT_FALSE(pdf.empty());
    fs::remove(pdf);

    auto no_config = post("/api/print/quick", json{{"image_b64", base64_encode(png)}}.dump());
    ASSERT_TRUE(no_config);
    EXPECT_EQ(no_config->status, 400);
    EXPECT_EQ(testing::body_of(no_config), (json{{"error", "所选打印机不存在或当前不可用"}}));

    auto preferences = post("/api/printers/preferences", R"({"printer": " "})");
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->status, 400);
    EXPECT_EQ(testing::body_of(preferences), (json{{"error", "未指定打印机名称"}}));
}

// With the process's image memory taken, a print waits its turn, then answers
// busy before the image is decoded; no job reaches the printer.
TEST_F(PrintRoutes, QuickPrintWithAFullMemoryBudgetAnswersBusy) {
    require_cupsd();
    std::vector<unsigned char> pixels(600 * 400 * 3, 90);
    const std::string png = encode_png({pixels.data(), 600, 400, 3}, Resolution{300, 300});
    const std::string request = json{{"image_b64", base64_encode(png)}, {"config", {{"printer", "FotaroPDF"}}}}.dump();
    ImageMemoryBudget& budget = image_memory_budget();
    budget.set_wait(std::chrono::milliseconds(30));
    {
        const ImageMemoryBudget::Reservation everything = budget.reserve(budget.capacity());
        auto busy = post("/api/print/quick", request);
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->status, 503);
        EXPECT_EQ(testing::body_of(busy), (json{{"error", MESSAGE_SYSTEM_BUSY}}));
    }
    budget.set_wait(DEFAULT_IMAGE_MEMORY_WAIT);
    auto printed = post("/api/print/quick", request);
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->status, 200) << printed->body;
    fs::remove(testing::PrivateCupsd::shared().job_pdf(testing::body_of(printed)["job_id"].get<int>()));
}

// The printer dialog answered as a user would: with the given settings, or
// cancelled. Records what it was opened with.
class ScriptedPrinterDialog : public platform::PrinterSettingsDialog {
public:
    ScriptedPrinterDialog() { platform::install_printer_settings_dialog(this); }
    ~ScriptedPrinterDialog() override { platform::install_printer_settings_dialog(nullptr); }
    std::optional<platform::PrinterSettings> choose(const std::string& printer,
                                                    const platform::PrinterSettings& initial) override {
        opened_for = printer;
        opened_with = initial;
        return answer;
    }
    std::optional<platform::PrinterSettings> answer;
    std::string opened_for;
    platform::PrinterSettings opened_with;
};

const json NOT_SAVED = {{"error", "打印机首选项未保存：用户取消或驱动校验失败"}, {"success", false}};

TEST_F(PrintRoutes, PreferencesWithoutDialogOrCancelledAreNotSaved) {
    require_cupsd();
    const std::string request = R"({"printer": "FotaroPDF"})";
    auto no_dialog = post("/api/printers/preferences", request);
    ASSERT_TRUE(no_dialog);
    EXPECT_EQ(no_dialog->status, 200);
    EXPECT_EQ(testing::body_of(no_dialog), NOT_SAVED);

    ScriptedPrinterDialog dialog;
    auto cancelled = post("/api/printers/preferences", request);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    EXPECT_EQ(testing::body_of(cancelled), NOT_SAVED);
    EXPECT_EQ(dialog.opened_for, "FotaroPDF");

    auto unknown = post("/api/printers/preferences", R"({"printer": "NoSuchPrinter"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 500);
    EXPECT_EQ(testing::body_of(unknown), (json{{"error", "无法读取打印机配置"}}));
}

// The dialog opens with the saved profile; what the user chose is recorded
// under the device-mode names, and the profile prints.
TEST_F(PrintRoutes, PreferencesRecordTheChosenSettings) {
    require_cupsd();
    ScriptedPrinterDialog dialog;
    dialog.answer = platform::PrinterSettings{
        {{"PageSize", "A5"}, {"Resolution", "600dpi"}, {"PDFVer", "1.4"}}, 148.0, 210.0, true, 2};
    const json saved = {{"cups_options", {{"Resolution", "1200dpi"}, {"PageSize", "Letter"}}},
                        {"Orientation", 2},
                        {"Copies", 3},
                        {"PaperWidth", 2159},
                        {"PaperLength", 2794}};
    auto answer = post("/api/printers/preferences", json{{"printer", " FotaroPDF "}, {"driver_profile", saved}}.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(dialog.opened_for, "FotaroPDF");
    EXPECT_EQ(dialog.opened_with.options,
              (std::map<std::string, std::string>{{"PageSize", "Letter"}, {"Resolution", "1200dpi"}}));
    EXPECT_TRUE(dialog.opened_with.landscape);
    EXPECT_EQ(dialog.opened_with.copies, 3);
    EXPECT_DOUBLE_EQ(dialog.opened_with.paper_width_mm, 215.9);
    EXPECT_DOUBLE_EQ(dialog.opened_with.paper_height_mm, 279.4);

    const json body = testing::body_of(answer);
    EXPECT_EQ(body["success"], true);
    const json& profile = body["driver_profile"];
    const json expected = {{"DeviceName", "FotaroPDF"},
                           {"FormName", "A5"},
                           {"DriverVersion", "Generic CUPS-PDF Printer (w/ options) 1.1"},
                           {"Orientation", 2},
                           {"PaperSize", "A5"},
                           {"PaperLength", 2100},
                           {"PaperWidth", 1480},
                           {"Copies", 2},
                           {"PrintQuality", 600},
                           {"YResolution", 600},
                           {"printer_name", "FotaroPDF"}};
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(profile[key], value) << key;
    EXPECT_EQ(profile["cups_options"]["Resolution"], "600dpi");
    EXPECT_EQ(profile["cups_options"]["PDFVer"], "1.4");
    EXPECT_EQ(profile["cups_options"]["PageSize"], "A5");

    std::vector<unsigned char> pixels(300 * 300 * 3, 90);
    const std::string png = encode_png({pixels.data(), 300, 300, 3});
    auto printed = post("/api/print/quick", json{{"image_b64", base64_encode(png)},
                                                 {"config", {{"printer", "FotaroPDF"}, {"driver_profile", profile}}}}
                                                .dump());
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->status, 200) << printed->body;
    const fs::path pdf = testing::PrivateCupsd::shared().job_pdf(testing::body_of(printed)["job_id"].get<int>());
    EXPECT_FALSE(pdf.empty());
    if (!pdf.empty()) fs::remove(pdf);
}

// A driver that forbids PDF 1.3 at 600 dpi (resolved by falling back to 300
// dpi) and PDF 1.4 at 1200 dpi (no resolution): the resolved choice is
// recorded, the unresolvable one is not saved.
TEST_F(PrintRoutes, PreferencesAreCheckedByTheDriver) {
    require_cupsd();
    testing::TempDir dir;
    auto& cupsd = testing::PrivateCupsd::shared();
    ASSERT_TRUE(cupsd.use_constrained_ppd(dir.path()));
    ScriptedPrinterDialog dialog;
    const std::string request = R"({"printer": "FotaroPDF"})";

    dialog.answer = platform::PrinterSettings{{{"PageSize", "A4"}, {"PDFVer", "1.3"}, {"Resolution", "600dpi"}}};
    auto resolved = post("/api/printers/preferences", request);
    dialog.answer = platform::PrinterSettings{{{"PageSize", "A4"}, {"PDFVer", "1.4"}, {"Resolution", "1200dpi"}}};
    auto refused = post("/api/printers/preferences", request);
    ASSERT_TRUE(cupsd.use_ppd("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"));

    ASSERT_TRUE(resolved);
    EXPECT_EQ(testing::body_of(resolved)["success"], true) << resolved->body;
    EXPECT_EQ(testing::body_of(resolved)["driver_profile"]["cups_options"]["Resolution"], "300dpi");
    EXPECT_EQ(testing::body_of(resolved)["driver_profile"]["PrintQuality"], 300);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(testing::body_of(refused), NOT_SAVED);
}

// A queue without a PPD, as driverless queues are: the options go through the
// printer's own conflict check and the version is the printer's model. (This
// queue states no capabilities, so nothing conflicts.)
TEST_F(PrintRoutes, PreferencesOfAQueueWithoutPpd) {
    require_cupsd();
    auto& cupsd = testing::PrivateCupsd::shared();
    ASSERT_EQ(cupsd.run("lpadmin -p FotaroRaw -E -v ipp://127.0.0.1:9/ipp/print"), 0);
    ScriptedPrinterDialog dialog;
    dialog.answer = platform::PrinterSettings{
        {{"media", "iso_a4_210x297mm"}, {"print-color-mode", "monochrome"}, {"sides", "two-sided-long-edge"}},
        210.0,
        297.0,
        false,
        1};
    auto answer = post("/api/printers/preferences", R"({"printer": "FotaroRaw"})");
    EXPECT_EQ(cupsd.run("lpadmin -x FotaroRaw"), 0);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json profile = testing::body_of(answer)["driver_profile"];
    EXPECT_EQ(profile["DriverVersion"], "Local Raw Printer");
    EXPECT_EQ(profile["PaperSize"], "iso_a4_210x297mm");
    EXPECT_EQ(profile["Color"], 1);
    EXPECT_EQ(profile["Duplex"], 2);
    EXPECT_EQ(profile["cups_options"]["sides"], "two-sided-long-edge");
}

// A loopback port whose connections the kernel accepts and nobody ever answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        listen(fd_, 32);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The printer list and a print with CUPS_SERVER set to server; restores it.
std::pair<httplib::Result, httplib::Result> list_and_print_with_server(testing::RunningFrame& frame,
                                                                       const std::string& server) {
    const char* old = std::getenv("CUPS_SERVER");
    const std::string saved = old ? old : "";
    setenv("CUPS_SERVER", server.c_str(), 1);
    // Far below the two minutes CUPS waits on its own.
    frame.client().set_read_timeout(10, 0);
    auto listing = frame.client().Get("/api/printers");
    std::vector<unsigned char> pixels(200 * 200 * 3, 90);
    const std::string png = encode_png({pixels.data(), 200, 200, 3});
    auto printed = frame.client().Post(
        "/api/print/quick", json{{"image_b64", base64_encode(png)}, {"config", {{"printer", "FotaroPDF"}}}}.dump(),
        "application/json");
    if (old)
        setenv("CUPS_SERVER", saved.c_str(), 1);
    else
        unsetenv("CUPS_SERVER");
    return {std::move(listing), std::move(printed)};
}

// A scheduler that is not running (nothing listens on the port), and one that
// takes connections and never answers: both answered at once, in Chinese.
TEST_F(PrintRoutes, MissingOrSilentSchedulerIsAnsweredClearly) {
    SilentServer silent;
    const struct {
        std::string server;
        const char* message;
        bool missing_dependency;
    } cases[] = {
        {"127.0.0.1:1", "打印服务（CUPS）未运行，请启动打印服务后再试", true},
        {silent.address(), "打印服务（CUPS）没有响应，请检查打印服务后再试", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const auto [listing, printed] = list_and_print_with_server(frame, c.server);
        ASSERT_TRUE(listing) << "no answer within 10 s";
        EXPECT_EQ(listing->status, 500);
        const json listed = testing::body_of(listing);
        EXPECT_EQ(listed["error"], c.message);
        EXPECT_EQ(listed.contains("error_type"), c.missing_dependency);
        EXPECT_EQ(listed["printers"], json::array());
        ASSERT_TRUE(printed) << "no answer within 10 s";
        EXPECT_EQ(printed->status, 500);
        EXPECT_EQ(testing::body_of(printed), (json{{"error", c.message}}));
    }
}

}  // namespace
}  // namespace fotaro::printing

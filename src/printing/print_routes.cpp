#include "printing/print_routes.h"

#include "core/atomic_file.h"
#include "core/base64_image.h"
#include "core/errors.h"
#include "core/http_frame.h"
#include "core/image_memory_budget.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/storage.h"
#include "core/text.h"
#include "core/window_requests.h"
#include "platform/printer_dialog.h"
#include "platform/printing.h"
#include "printing/calibration_routes.h"
#include "printing/print_color.h"
#include "printing/print_job.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace fotaro::printing {
namespace {

namespace fs = std::filesystem;

constexpr const char* MESSAGE_LISTING_FAILED = "读取打印机列表失败，请检查打印服务后再试";

void send_no_printers(Response& res, const char* message, bool missing_service) {
    json body = {{"error", message}, {"printers", json::array()}, {"default", ""}};
    if (missing_service) body["error_type"] = "MISSING_DEPENDENCY";
    send_json(res, body, 500);
}

void list_printers(const Request&, Response& res) {
    using Reason = platform::PrintServiceUnavailable::Reason;
    try {
        platform::check_print_service();
        const auto printers = platform::printer_names();
        send_json(res, {{"printers", printers}, {"default", printers.empty() ? "" : platform::default_printer_name()}});
    } catch (const platform::PrintServiceUnavailable& unavailable) {
        logger().error("Listing printers failed: " + std::string(unavailable.what()));
        send_no_printers(res, print_service_message(unavailable.reason()), unavailable.reason() == Reason::not_running);
    } catch (const std::exception& error) {
        logger().error("Listing printers failed: " + std::string(error.what()));
        send_no_printers(res, MESSAGE_LISTING_FAILED, false);
    }
}

void get_quick_print_config(const Request&, Response& res) {
    const fs::path& file = storage_paths().quick_print_config_file;
    std::error_code error;
    if (!fs::exists(file, error)) return send_json(res, json::array());
    try {
        auto input = read_json_input<json>(read_file_bytes(file));
        if (input.well_formed()) return send_json(res, input.value);
        logger().error("quick_print.json unreadable: " + input.problem);
    } catch (const std::exception& failure) {
        logger().error("quick_print.json unreadable: " + std::string(failure.what()));
    }
    send_json(res, {{"success", false}, {"error", "预设文件已损坏"}}, 500);
}

void save_quick_print_config(const Request& req, Response& res) {
    const auto input = read_json_input<json>(req.body);
    if (!input.value.is_array()) return send_json(res, {{"success", false}, {"error", "无效的预设数据"}}, 400);
    try {
        write_file_atomic(storage_paths().quick_print_config_file, input.value.dump(2));
        send_json(res, {{"success", true}});
    } catch (const std::exception& error) {
        logger().error("Saving quick_print.json failed: " + std::string(error.what()));
        send_json(res, {{"success", false}, {"error", error.what()}}, 500);
    }
}

void list_icc_profiles(const Request&, Response& res) {
    json profiles = json::array();
    for (const IccProfileEntry& entry : scan_icc_profiles())
        profiles.push_back({{"name", entry.name}, {"path", entry.path}});
    send_json(res, {{"success", true}, {"profiles", profiles}});
}

void pick_icc_profile(const Request&, Response& res) {
    std::vector<std::string> chosen;
    try {
        chosen = open_file_dialog("", {{"ICC 配置文件 (*.icc;*.icm)", {"*.icc", "*.icm"}}, {"所有文件 (*.*)", {"*"}}});
    } catch (const std::exception& error) {
        logger().warning("ICC file dialog failed: " + std::string(error.what()));
    }
    if (chosen.empty()) return send_json(res, {{"success", true}, {"cancelled", true}});
    const fs::path path = chosen.front();
    const std::string problem = icc_profile_problem(path);
    if (!problem.empty())
        return send_json(res, {{"success", false}, {"error", "所选文件不是有效的 ICC 配置文件: " + problem}}, 400);
    send_json(res, {{"success", true}, {"profile", {{"name", path.filename().string()}, {"path", path.string()}}}});
}

constexpr const char* MESSAGE_PREFERENCES_NOT_SAVED = "打印机首选项未保存：用户取消或驱动校验失败";

// The printer's own settings dialog, opened with the saved profile. What the
// user chose is recorded once the driver accepts it; a cancel, a refusal or a
// dialog that cannot be shown leaves the preferences unsaved.
void printer_preferences(const Request& req, Response& res) {
    const json body = read_json_body(req);
    try {
        platform::check_print_service();
    } catch (const platform::PrintServiceUnavailable& unavailable) {
        logger().error("Printer preferences: " + std::string(unavailable.what()));
        return send_error(res, 500, print_service_message(unavailable.reason()));
    }
    auto printer_value = body.find("printer");
    const std::string printer = printer_value != body.end() && printer_value->is_string()
                                    ? std::string(trim_white_space(printer_value->get<std::string_view>()))
                                    : std::string();
    if (printer.empty()) return send_error(res, 400, "未指定打印机名称");
    const auto not_saved = [&res] { send_json(res, {{"success", false}, {"error", MESSAGE_PREFERENCES_NOT_SAVED}}); };
    try {
        std::string driver_version;
        try {
            driver_version = platform::printer_driver_version(printer);
        } catch (const platform::PrintServiceUnavailable&) {
            throw;
        } catch (const std::exception& error) {
            logger().error("Reading the printer configuration failed: " + std::string(error.what()));
            return send_error(res, 500, "无法读取打印机配置");
        }
        auto saved = body.find("driver_profile");
        auto chosen = platform::choose_printer_settings(
            printer, driver_profile_settings(saved == body.end() ? json(nullptr) : *saved));
        if (!chosen) return not_saved();
        chosen->options = platform::resolve_printer_options(printer, chosen->options);
        send_json(res, {{"success", true}, {"driver_profile", driver_profile_json(printer, driver_version, *chosen)}});
    } catch (const platform::PrinterDialogUnavailable& error) {
        logger().warning("Printer preferences dialog unavailable: " + std::string(error.what()));
        not_saved();
    } catch (const platform::PrintRefused& refused) {
        logger().warning("Printer preferences refused by the driver: " + std::string(refused.what()));
        not_saved();
    } catch (const platform::PrintServiceUnavailable& unavailable) {
        logger().error("Printer preferences failed: " + std::string(unavailable.what()));
        send_error(res, 500, print_service_message(unavailable.reason()));
    } catch (const std::exception& error) {
        logger().error("Printer preferences failed: " + std::string(error.what()));
        send_error(res, 500, "打印机首选项读取失败，请检查打印机和打印服务后再试");
    }
}

void quick_print(const Request& req, Response& res) {
    const json body = read_json_body(req);
    try {
        auto image = body.find("image_b64");
        const std::string bytes = decode_layout_image(image == body.end() ? json("") : *image);
        auto config = body.find("config");
        const json settings = config != body.end() && config->is_object() ? *config : json::object();
        const PrintOutcome printed = print_image(bytes, settings);
        json answer = {{"success", true}, {"job_id", printed.job_id}};
        if (!printed.calibration.is_null()) answer["calibration"] = printed.calibration;
        send_json(res, answer);
    } catch (const InvalidValue& error) {
        send_error(res, 400, error.what());
    } catch (const SystemBusy& busy) {
        send_error(res, 503, busy.what());
    } catch (const std::exception& error) {
        logger().error("PRINT ERROR: " + std::string(error.what()));
        send_error(res, 500, error.what());
    }
}

}  // namespace

void register_print_routes(HttpFrame& frame) {
    frame.get("/api/printers", list_printers);
    frame.get("/api/quick-print-config", get_quick_print_config);
    frame.post("/api/quick-print-config", save_quick_print_config);
    frame.get("/api/print/icc-profiles", list_icc_profiles);
    frame.post("/api/print/icc-profiles/pick", pick_icc_profile);
    frame.post("/api/printers/preferences", printer_preferences);
    frame.post("/api/print/quick", quick_print);
    register_calibration_routes(frame);
}

}  // namespace fotaro::printing

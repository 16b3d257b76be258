#include "printing/calibration_routes.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/http_frame.h"
#include "core/image_memory_budget.h"
#include "core/logging.h"
#include "core/random.h"
#include "core/storage.h"
#include "core/text.h"
#include "layout/layout_params.h"
#include "platform/printing.h"
#include "printing/calibration_sheet.h"
#include "printing/print_calibration.h"
#include "printing/print_job.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>

namespace fotaro::printing {
using layout::json_to_integer;
using layout::json_to_real;
using layout::json_truth;
namespace {

// The sheet is printed from an image of this resolution; its rulers' ticks
// land within a twelfth of a millimetre.
constexpr int SHEET_PRINT_DPI = 300;

json member_or(const json& object, const char* key, const json& fallback) {
    auto found = object.find(key);
    return found == object.end() ? fallback : *found;
}

std::string trimmed_member(const json& body, const char* key) {
    const json value = member_or(body, key, "");
    return value.is_string() ? std::string(trim_white_space(value.get<std::string_view>())) : std::string();
}

std::string printer_of(const json& body) {
    std::string printer = trimmed_member(body, "printer");
    if (printer.empty()) throw InvalidValue("未指定打印机名称");
    return printer;
}

// The printer of the request, which must be one the print service lists.
std::string existing_printer_of(const json& body, const std::vector<std::string>& printers) {
    const std::string printer = printer_of(body);
    if (std::find(printers.begin(), printers.end(), printer) == printers.end())
        throw InvalidValue("所选打印机不存在或当前不可用");
    return printer;
}

// "portrait" (the default) or "landscape".
bool is_landscape(const json& body) {
    const json orientation = member_or(body, "orientation", "portrait");
    if (orientation != "portrait" && orientation != "landscape") throw InvalidValue("打印方向设置无效");
    return orientation == "landscape";
}

std::string mm_text(double mm) {
    std::ostringstream text;
    text << mm;
    return text.str();
}

CalibrationSheet sheet_of(const json& body, const std::string& printer) {
    const ResolvedPaper paper = resolve_print_paper_size(body);
    const bool landscape = is_landscape(body);
    const std::string paper_name = trimmed_member(body, "paper_size");
    CalibrationSheet sheet;
    sheet.width_mm = landscape ? paper.height_mm : paper.width_mm;
    sheet.height_mm = landscape ? paper.width_mm : paper.height_mm;
    sheet.printer = printer;
    sheet.paper = (paper_name.empty() ? std::string("6寸") : paper_name) + " " + mm_text(paper.width_mm) + " × " +
                  mm_text(paper.height_mm) + " mm" + (landscape ? " 横向" : " 纵向");
    sheet.date = clock::local_time_text(clock::now());
    return sheet;
}

json rulers_json(const SheetRulers& rulers) {
    return {{"ruler_horizontal_mm", rulers.horizontal_mm}, {"ruler_vertical_mm", rulers.vertical_mm}};
}

// Answers refusals with 400 and their message, other failures with 500, the
// failure's text and an ERROR log line.
void answer(Response& res, const std::function<json()>& work) {
    try {
        send_json(res, work());
    } catch (const InvalidValue& error) {
        send_error(res, 400, error.what());
    } catch (const platform::PrintServiceUnavailable& unavailable) {
        logger().error("PRINT CALIBRATION ERROR: " + std::string(unavailable.what()));
        send_error(res, 500, print_service_message(unavailable.reason()));
    } catch (const SystemBusy& busy) {
        send_error(res, 503, busy.what());
    } catch (const std::exception& error) {
        logger().error("PRINT CALIBRATION ERROR: " + std::string(error.what()));
        send_error(res, 500, error.what());
    }
}

json saved_sheet(const CalibrationSheet& sheet, const std::string& format) {
    const bool pdf = format == "pdf";
    const std::string bytes = pdf ? calibration_sheet_pdf(sheet) : calibration_sheet_png(sheet, SHEET_PRINT_DPI);
    const std::string filename = "print_calibration_" + random::uuid_hex() + (pdf ? ".pdf" : ".png");
    write_file_atomic(storage_paths().results_dir / filename, bytes);
    json body = rulers_json(calibration_rulers(sheet));
    body["success"] = true;
    body["filename"] = filename;
    body["download_url"] = "/api/download/" + filename;
    return body;
}

// Printed at true size through the print pipeline: colour, no ICC profile, no
// size correction (the sheet measures what the printer does on its own).
json printed_sheet(const json& request, const CalibrationSheet& sheet, const std::string& printer) {
    json settings = {{"printer", printer},
                     {"copies", 1},
                     {"orientation", is_landscape(request) ? "landscape" : "portrait"},
                     {"color", true}};
    for (const char* key : {"paper_size", "paper_width_mm", "paper_height_mm", "driver_profile"})
        if (request.contains(key)) settings[key] = request[key];
    const PrintOutcome outcome =
        print_image(calibration_sheet_png(sheet, SHEET_PRINT_DPI), settings, SizeCorrectionUse::none);
    json body = rulers_json(calibration_rulers(sheet));
    body["success"] = true;
    body["job_id"] = outcome.job_id;
    return body;
}

void list_calibrations(const Request&, Response& res) {
    answer(res, [] { return json{{"success", true}, {"printers", print_calibration_store().load()["printers"]}}; });
}

void calibration_sheet(const Request& req, Response& res) {
    answer(res, [&] {
        const json body = read_json_body(req);
        const json format = member_or(body, "format", nullptr);
        if (!format.is_null() && format != "png" && format != "pdf") throw InvalidValue("校准页文件格式无效");
        if (format.is_string()) return saved_sheet(sheet_of(body, trimmed_member(body, "printer")), format);
        const std::string printer = printer_of(body);
        return printed_sheet(body, sheet_of(body, printer), printer);
    });
}

double measure_of(const json& body, const char* key) {
    return json_to_real(member_or(body, key, nullptr), "请输入标尺的测量值（mm）");
}

void apply_calibration(const Request& req, Response& res) {
    answer(res, [&] {
        const json body = read_json_body(req);
        platform::check_print_service();
        const std::vector<std::string> printers = platform::printer_names();
        const std::string printer = existing_printer_of(body, printers);
        const SheetRulers rulers = calibration_rulers(sheet_of(body, printer));
        const RulerMeasure horizontal{rulers.horizontal_mm, measure_of(body, "measured_horizontal_mm")};
        const RulerMeasure vertical{rulers.vertical_mm, measure_of(body, "measured_vertical_mm")};
        const std::string paper = calibration_paper_key(body);
        const auto exists = [&printers](const std::string& name) {
            return std::find(printers.begin(), printers.end(), name) != printers.end();
        };
        const json entry =
            print_calibration_store().apply(printer, paper, is_landscape(body), horizontal, vertical, exists);
        return json{{"success", true}, {"printer", printer}, {"paper", paper}, {"calibration", entry}};
    });
}

void reset_calibration(const Request& req, Response& res) {
    answer(res, [&] {
        const json body = read_json_body(req);
        const std::string printer = printer_of(body);
        const std::string paper = body.contains("paper_size") ? calibration_paper_key(body) : std::string();
        return json{{"success", true}, {"removed", print_calibration_store().reset(printer, paper)}};
    });
}

}  // namespace

void register_calibration_routes(HttpFrame& frame) {
    frame.get("/api/print/calibration", list_calibrations);
    frame.post("/api/print/calibration", calibration_sheet);
    frame.post("/api/print/calibration/apply", apply_calibration);
    frame.post("/api/print/calibration/reset", reset_calibration);
}

}  // namespace fotaro::printing

#include "printing/print_job.h"

#include "core/errors.h"
#include "core/image_colour.h"
#include "core/image_memory_budget.h"
#include "core/image_resolution.h"
#include "core/logging.h"
#include "core/text.h"
#include "layout/layout_params.h"
#include "platform/printing.h"
#include "printing/print_calibration.h"
#include "printing/print_color.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <variant>

namespace fotaro::printing {
using layout::json_to_integer;
using layout::json_to_real;
using layout::json_truth;
namespace {

constexpr const char* MESSAGE_NOT_RUNNING = "打印服务（CUPS）未运行，请启动打印服务后再试";
constexpr const char* MESSAGE_NOT_ANSWERING = "打印服务（CUPS）没有响应，请检查打印服务后再试";
constexpr const char* MESSAGE_SEND_FAILED = "打印任务未能送到打印机，请检查打印机和打印服务后再试";
constexpr const char* MESSAGE_NO_PRINTER = "所选打印机不存在或当前不可用";
constexpr const char* MESSAGE_BAD_ORIENTATION = "打印方向设置无效";
constexpr const char* MESSAGE_BAD_PAPER = "打印纸张设置无效";
constexpr const char* MESSAGE_BAD_CUSTOM_PAPER = "自定义纸张宽高无效";
constexpr const char* MESSAGE_CUSTOM_PAPER_RANGE = "自定义纸张宽高必须在 50–500 mm 之间";
constexpr const char* MESSAGE_DRIVER_VERSION = "保存的打印机驱动版本不匹配，请重新打开打印机首选项保存一次";
constexpr const char* MESSAGE_DRIVER_REFUSED = "打印机驱动校验失败，已取消本次打印";
constexpr const char* MESSAGE_DRIVER_CHANGED =
    "打印机驱动修改了保存的纸张类型或打印质量，请重新打开打印机首选项保存一次";

json member_or(const json& object, const char* key, const json& fallback) {
    auto found = object.find(key);
    return found == object.end() ? fallback : *found;
}

std::string trimmed_text(const json& value) {
    return value.is_string() ? std::string(trim_white_space(value.get<std::string_view>())) : std::string();
}

std::string option_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return value.dump();
}

std::map<std::string, std::string> profile_options(const json& profile) {
    std::map<std::string, std::string> options;
    auto stored = profile.find("cups_options");
    if (stored != profile.end() && stored->is_object())
        for (const auto& [name, value] : stored->items())
            if (value.is_string() || value.is_number() || value.is_boolean()) options[name] = option_text(value);
    return options;
}

platform::DriverProfile read_driver_profile(const json& profile) {
    platform::DriverProfile driver;
    auto version = profile.find("DriverVersion");
    if (version != profile.end() && !version->is_null()) driver.driver_version = option_text(*version);
    driver.options = profile_options(profile);
    return driver;
}

// A whole number stored in the profile, or fallback.
long long profile_integer(const json& profile, const char* key, long long fallback) {
    auto found = profile.find(key);
    return found != profile.end() && found->is_number_integer() ? found->get<long long>() : fallback;
}

int send_job(const platform::PrintJob& job) {
    try {
        return platform::print_image_job(job);
    } catch (const platform::PrintServiceUnavailable&) {
        throw;
    } catch (const platform::PrintRefused& refused) {
        logger().warning("Print job refused by the driver: " + std::string(refused.what()));
        switch (refused.reason()) {
            case platform::PrintRefused::Reason::driver_version:
                throw std::runtime_error(MESSAGE_DRIVER_VERSION);
            case platform::PrintRefused::Reason::saved_changed:
                throw std::runtime_error(MESSAGE_DRIVER_CHANGED);
            case platform::PrintRefused::Reason::not_accepted:
                break;
        }
        throw std::runtime_error(MESSAGE_DRIVER_REFUSED);
    } catch (const std::runtime_error& failure) {
        logger().error("Sending the print job failed: " + std::string(failure.what()));
        throw std::runtime_error(MESSAGE_SEND_FAILED);
    }
}

// Scales the job by the correction stored for its printer and paper (the
// paper's short edge lies along the page's x axis unless landscape); what was applied, or null.
json apply_size_correction(platform::PrintJob& job, const json& settings) {
    const std::string paper = calibration_paper_key(settings);
    const auto stored = print_calibration_store().correction(job.printer, paper);
    if (!stored) return nullptr;
    job.scale_x = job.landscape ? stored->scale_y : stored->scale_x;
    job.scale_y = job.landscape ? stored->scale_x : stored->scale_y;
    return {{"paper", paper}, {"scale_x", job.scale_x}, {"scale_y", job.scale_y}};
}

}  // namespace

platform::PrinterSettings driver_profile_settings(const json& profile) {
    platform::PrinterSettings settings;
    if (!profile.is_object()) return settings;
    settings.options = profile_options(profile);
    settings.landscape = profile_integer(profile, "Orientation", 1) == 2;
    settings.copies = int(std::clamp(profile_integer(profile, "Copies", 1), 1LL, 999LL));
    settings.paper_width_mm = double(profile_integer(profile, "PaperWidth", 0)) / 10;
    settings.paper_height_mm = double(profile_integer(profile, "PaperLength", 0)) / 10;
    return settings;
}

json driver_profile_json(const std::string& printer, const std::string& driver_version,
                         const platform::PrinterSettings& settings) {
    json profile = json::object();
    for (const auto& [name, value] : platform::device_mode_fields(printer, settings))
        std::visit([&profile, &name](const auto& held) { profile[name] = held; }, value);
    profile["DriverVersion"] = driver_version;
    profile["cups_options"] = settings.options;
    profile["printer_name"] = printer;
    return profile;
}

ResolvedPaper resolve_print_paper_size(const json& settings) {
    const json name_value = member_or(settings, "paper_size", "6寸");
    const std::string name = trimmed_text(name_value);
    if (name != CUSTOM_PAPER_NAME) {
        for (const PrintPaperSize& paper : PRINT_PAPER_SIZES)
            if (name == paper.name) return {paper.width_mm, paper.height_mm, paper.paper_code};
        throw InvalidValue(MESSAGE_BAD_PAPER);
    }
    const double width = json_to_real(member_or(settings, "paper_width_mm", 0), MESSAGE_BAD_CUSTOM_PAPER);
    const double height = json_to_real(member_or(settings, "paper_height_mm", 0), MESSAGE_BAD_CUSTOM_PAPER);
    if (!(width >= 50 && width <= 500 && height >= 50 && height <= 500)) throw InvalidValue(MESSAGE_CUSTOM_PAPER_RANGE);
    return {width, height, 256};
}

std::pair<double, double> image_dpi(std::string_view image_bytes, double fallback) {
    const auto stored = read_stored_resolution(image_bytes);
    if (!stored || !(stored->x > 0) || !(stored->y > 0)) return {fallback, fallback};
    return {stored->x, stored->y};
}

const char* print_service_message(platform::PrintServiceUnavailable::Reason reason) {
    return reason == platform::PrintServiceUnavailable::Reason::not_running ? MESSAGE_NOT_RUNNING
                                                                            : MESSAGE_NOT_ANSWERING;
}

namespace {

PrintOutcome print_with_service(std::string_view image_bytes, const json& settings, SizeCorrectionUse correction) {
    platform::check_print_service();
    platform::PrintJob job;
    job.printer = trimmed_text(member_or(settings, "printer", ""));
    if (job.printer.empty()) throw InvalidValue(MESSAGE_NO_PRINTER);
    const auto printers = platform::printer_names();
    if (std::find(printers.begin(), printers.end(), job.printer) == printers.end())
        throw InvalidValue(MESSAGE_NO_PRINTER);
    job.copies = std::clamp(json_to_integer(member_or(settings, "copies", 1), "打印份数必须是整数"), 1, 99);
    const json orientation = member_or(settings, "orientation", "auto");
    if (orientation != "auto" && orientation != "portrait" && orientation != "landscape")
        throw InvalidValue(MESSAGE_BAD_ORIENTATION);
    const ResolvedPaper paper = resolve_print_paper_size(settings);
    job.paper_width_mm = paper.width_mm;
    job.paper_height_mm = paper.height_mm;
    // Read and bounded as the interface sends it; the drawing does not depend on it.
    [[maybe_unused]] const double margin_mm =
        std::clamp(json_to_real(member_or(settings, "margin_mm", 0.0), "页边距必须是数字"), 0.0, 30.0);

    // The decoded pixels, their colour transform and the print service's copy;
    // the header is read lazily, without decoding.
    const vips::VImage header = decode_viewable(image_bytes);
    const ImageMemoryBudget::Reservation memory =
        image_memory_budget().reserve(std::size_t(header.width()) * header.height() * 3 * 3);
    RgbImage image = decode_rgb(image_bytes);
    const auto [dpi_x, dpi_y] = image_dpi(image_bytes);
    job.color = json_truth(member_or(settings, "color", true));
    const json icc = member_or(settings, "icc_profile", nullptr);
    if (job.color && icc.is_object()) apply_icc_profile(image, trimmed_text(member_or(icc, "path", "")));
    if (!job.color) convert_to_grey(image);
    job.landscape = orientation == "auto" ? image.width >= image.height : orientation == "landscape";
    PrintOutcome outcome;
    if (correction == SizeCorrectionUse::stored) outcome.calibration = apply_size_correction(job, settings);

    const json profile = member_or(settings, "driver_profile", nullptr);
    if (profile.is_object()) job.profile = read_driver_profile(profile);
    job.title = PRINT_JOB_TITLE;
    job.image = {image.pixels.data(), image.width, image.height};
    job.image_width_pt = image.width / dpi_x * 72.0;
    job.image_height_pt = image.height / dpi_y * 72.0;
    outcome.job_id = send_job(job);
    return outcome;
}

}  // namespace

PrintOutcome print_image(std::string_view image_bytes, const json& settings, SizeCorrectionUse correction) {
    try {
        return print_with_service(image_bytes, settings, correction);
    } catch (const platform::PrintServiceUnavailable& unavailable) {
        logger().error("Print service unavailable: " + std::string(unavailable.what()));
        throw std::runtime_error(print_service_message(unavailable.reason()));
    }
}

}  // namespace fotaro::printing

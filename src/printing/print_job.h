#pragma once
// Printing a finished image at its true size: the paper table, the image's
// resolution and the print pipeline from settings to a job of the system's
// print service. Refused settings throw InvalidValue with the message the user
// sees; printer and driver failures throw std::runtime_error.
#include "platform/printer_dialog.h"
#include "platform/printing.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace fotaro::printing {

using nlohmann::json;

struct PrintPaperSize {
    const char* name;
    double width_mm;
    double height_mm;
    int paper_code;  // 256 a user-defined size, 9 A4, 11 A5
};

inline constexpr std::array<PrintPaperSize, 6> PRINT_PAPER_SIZES{{
    {"5寸", 89.0, 127.0, 256},
    {"6寸", 102.0, 152.0, 256},
    {"7寸", 127.0, 178.0, 256},
    {"8寸", 152.0, 203.0, 256},
    {"A4", 210.0, 297.0, 9},
    {"A5", 148.0, 210.0, 11},
}};
inline constexpr const char* CUSTOM_PAPER_NAME = "自定义";
inline constexpr const char* PRINT_JOB_TITLE = "Fotaro - 拼版打印";

struct ResolvedPaper {
    double width_mm;
    double height_mm;
    int paper_code;
};

// The paper of the settings (paper_size, default 6寸; for 自定义 also
// paper_width_mm and paper_height_mm, 50–500 mm each).
ResolvedPaper resolve_print_paper_size(const json& settings);

// The resolution stored in the image file, one value per axis; fallback on
// both axes when none is stored or either value is not positive.
std::pair<double, double> image_dpi(std::string_view image_bytes, double fallback = 300.0);

// The printer settings a driver profile holds (its cups_options, Orientation,
// Copies, PaperWidth and PaperLength); defaults for what it lacks.
platform::PrinterSettings driver_profile_settings(const json& profile);

// The driver profile of settings chosen for the printer: the device-mode
// fields that mean the same, DriverVersion, cups_options and printer_name.
json driver_profile_json(const std::string& printer, const std::string& driver_version,
                         const platform::PrinterSettings& settings);

// Whether a print is scaled by the size correction stored for its printer and paper.
enum class SizeCorrectionUse { stored, none };

struct PrintOutcome {
    int job_id = 0;
    // The correction applied along the page's axes: paper, scale_x, scale_y; null when none.
    json calibration;
};

// The user's message for a print service that is not running or does not answer.
const char* print_service_message(platform::PrintServiceUnavailable::Reason reason);

// Prints the image with the settings. Failures of the print service and the
// printer throw std::runtime_error with a Chinese message (the detail in the log).
PrintOutcome print_image(std::string_view image_bytes, const json& settings,
                         SizeCorrectionUse correction = SizeCorrectionUse::stored);

}  // namespace fotaro::printing

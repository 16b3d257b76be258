#pragma once
// Size corrections per printer and paper: the operator prints the calibration
// sheet, measures its two 100 mm rulers, and every later print on that printer
// and paper is scaled so that what the printer adds is undone. Kept in
// print_calibration.json in the settings folder (validated, with a backup).
// Scales are along the paper's own axes: x the short edge, y the long edge.
#include "core/settings_file.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fotaro::printing {

using nlohmann::json;

// A ruler is 100 mm where the paper allows, else shorter in whole centimetres.
inline constexpr double MAX_RULER_MM = 100.0;
inline constexpr double MIN_RULER_MM = 10.0;
// What a ruler may measure, as a share of its printed length.
inline constexpr double MIN_MEASURED_SHARE = 0.95;
inline constexpr double MAX_MEASURED_SHARE = 1.05;
inline constexpr std::size_t MAX_CALIBRATED_PRINTERS = 100;
inline constexpr std::size_t MAX_CALIBRATED_PAPERS = 20;
inline constexpr std::size_t MAX_CALIBRATION_NAME_BYTES = 256;
inline constexpr const char* PRINT_CALIBRATION_FILE_NAME = "print_calibration.json";

// A ruler of the sheet and what the operator read on it.
struct RulerMeasure {
    double ruler_mm = MAX_RULER_MM;
    double measured_mm = 0;
};

struct SizeCorrection {
    double scale_x = 1;  // along the paper's short edge
    double scale_y = 1;  // along its long edge
};

// The stored content normalised: {"printers": {name: {paper: entry}}} where an
// entry holds ruler_x_mm, ruler_y_mm (10–100), measured_x_mm, measured_y_mm
// (95–105 % of the ruler), scale_x, scale_y (ruler / measured) and
// calibrated_at. Throws InvalidValue.
json validate_print_calibration(const json& value);

// The key a paper is stored under: its name, or for 自定义 its size ("自定义 100x150").
std::string calibration_paper_key(const json& print_settings);

// Safe to use from any thread.
class PrintCalibrationStore {
public:
    explicit PrintCalibrationStore(const std::filesystem::path& settings_dir);

    // The stored corrections, recovered from the backup when the file is
    // damaged; empty while there is none.
    json load();
    // Stores what the operator read on the two rulers of a sheet printed in
    // the given orientation ("landscape" puts the horizontal ruler on the long
    // edge); gives the entry. Throws InvalidValue for a measure outside 95–105
    // % of its ruler or a store that would exceed its limits. Printers for
    // which exists is false (no longer installed) do not count toward the
    // printer limit: their entries give way when room is needed. One step:
    // concurrent applies all survive.
    json apply(const std::string& printer, const std::string& paper, bool landscape, const RulerMeasure& horizontal,
               const RulerMeasure& vertical, const std::function<bool(const std::string&)>& exists = {});
    // Removes the paper's entry, or the printer's when paper is empty; whether one existed.
    bool reset(const std::string& printer, const std::string& paper);
    std::optional<SizeCorrection> correction(const std::string& printer, const std::string& paper);

private:
    SettingsFile file_;
};

// The store of the current settings folder.
PrintCalibrationStore& print_calibration_store();

}  // namespace fotaro::printing

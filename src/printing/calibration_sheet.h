#pragma once
// The print calibration sheet: a horizontal and a vertical ruler in 1 mm ticks
// (100 mm where the paper allows), a 25 × 35 mm and a 35 × 49 mm frame, a
// 50 mm circle, the paper's centre cross, and the printer, paper and date.
// Drawn with cairo in millimetres, so the same drawing makes the PNG (at a
// given resolution, stored in the file) and the vector PDF.
#include <string>

namespace fotaro::printing {

struct CalibrationSheet {
    double width_mm = 0;  // the page as it is printed (orientation applied)
    double height_mm = 0;
    std::string printer;
    std::string paper;
    std::string date;
};

struct SheetRulers {
    double horizontal_mm = 0;
    double vertical_mm = 0;
};

// The rulers' lengths on the sheet: 100 mm, or the longest whole centimetres
// that fit. Throws InvalidValue when the page cannot hold the sheet.
SheetRulers calibration_rulers(const CalibrationSheet& sheet);

// The sheet as a PNG of 8-bit RGB at dpi (stored in the file).
std::string calibration_sheet_png(const CalibrationSheet& sheet, int dpi);
// The sheet as a one-page PDF of the page's size.
std::string calibration_sheet_pdf(const CalibrationSheet& sheet);

}  // namespace fotaro::printing

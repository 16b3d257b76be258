#pragma once
// Reading and checking the parameters of a print sheet: millimetres to sheet
// pixels, the count parsers, the range checks, and the photo sent as Base64.
// Every refusal is an InvalidValue carrying the message the user sees.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fotaro::layout {

using nlohmann::json;

inline constexpr double DEFAULT_PAPER_WIDTH_MM = 152;
inline constexpr double DEFAULT_PAPER_HEIGHT_MM = 102;
inline constexpr int DEFAULT_DPI = 300;

inline constexpr const char* MESSAGE_NO_FIT = "无法按指定尺寸放入纸张，请减少拼版数量、调整纸张或照片尺寸";

// mm / 25.4 * dpi, rounded to the nearest whole pixel, halves to even.
int mm_to_px(double mm, int dpi = DEFAULT_DPI);

// Rows, columns and the mixed counts: absent for null, "" and "auto"; a whole
// number 1..20 (a number without fraction or whole-number text) otherwise.
// Throws "{field_name}必须是整数" or "{field_name}必须在 1 到 20 之间".
std::optional<int> parse_layout_count(const json& value, std::string_view field_name);

// The total count: absent for null, "" and "auto"; numbers are truncated
// towards zero and booleans count as 0 or 1; 1..100. Throws "拼版数量必须是整数"
// or "拼版数量必须在 1 到 100 之间".
std::optional<int> parse_layout_total_count(const json& value);

struct MixedCounts {
    std::optional<int> one_inch;
    std::optional<int> two_inch;
};

// one_inch_count and two_inch_count of the request object data; both absent
// unless orientation is "mixed". Throws when the mixed mode has a count, rows
// or columns, or lacks one of its two counts.
MixedCounts parse_mixed_layout_counts(const json& data, std::string_view orientation, std::optional<int> count,
                                      std::optional<int> rows, std::optional<int> cols);

struct PhotoSizeMm {
    double width = 0;
    double height = 0;
};

// Checks, in this order, paper size 50..500 mm, dpi 72..600, gap 0..20 mm, the
// photo width and height both present or both absent (null), and each 5..500
// mm. Gives the photo size, or nullopt when both are absent.
std::optional<PhotoSizeMm> validate_layout_params(double paper_w_mm, double paper_h_mm, int dpi, const json& photo_w_mm,
                                                  const json& photo_h_mm, double gap_mm);

// Request values as Python reads them: a real number from a number, a
// boolean or numeric text; a whole number the same way, truncating real
// numbers. Throws InvalidValue(message) when the value is none of these.
double json_to_real(const json& value, const std::string& message);
int json_to_integer(const json& value, const std::string& message);

// The truth value of a request value: false, 0, "", null, [] and {} are false.
bool json_truth(const json& value);

}  // namespace fotaro::layout

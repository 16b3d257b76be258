#include "layout/layout_params.h"

#include "core/errors.h"
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace fotaro::layout {
namespace {

const std::string MESSAGE_TOTAL_NOT_INTEGER = "拼版数量必须是整数";
const std::string MESSAGE_TOTAL_RANGE = "拼版数量必须在 1 到 100 之间";
const std::string MESSAGE_MIXED_WITH_GRID = "混排请分别设置 1 寸和 2 寸数量";
const std::string MESSAGE_MIXED_INCOMPLETE = "混排需分别设置 1 寸和 2 寸数量";
const std::string MESSAGE_PAPER_RANGE = "纸张宽高必须在 50 到 500 毫米之间";
const std::string MESSAGE_DPI_RANGE = "DPI 必须在 72 到 600 之间";
const std::string MESSAGE_GAP_RANGE = "照片间距必须在 0 到 20 毫米之间";
const std::string MESSAGE_PHOTO_PAIR = "必须同时提供照片宽度和高度";
const std::string MESSAGE_PHOTO_RANGE = "照片宽高必须在 5 到 500 毫米之间";

bool absent_count(const json& value) {
    return value.is_null() || (value.is_string() && (value == "" || value == "auto"));
}

bool within(double value, double low, double high) { return value >= low && value <= high; }

// Whole-number text as Python's int() reads it: blanks around, a sign, digits.
std::optional<long long> whole_number_text(std::string_view text) {
    text = trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Real-number text as Python's float() reads it, within the range of double.
std::optional<double> real_text(std::string_view text) {
    text = trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A real number as an int, clamped far outside every range checked here, so
// the range checks refuse it instead of the conversion overflowing.
long long clamp_to_integer(double value) { return static_cast<long long>(std::clamp(std::trunc(value), -1e15, 1e15)); }

std::optional<PhotoSizeMm> photo_size(const json& photo_w_mm, const json& photo_h_mm) {
    if (photo_w_mm.is_null() && photo_h_mm.is_null()) return std::nullopt;
    if (photo_w_mm.is_null() || photo_h_mm.is_null()) throw InvalidValue(MESSAGE_PHOTO_PAIR);
    const PhotoSizeMm size{json_to_real(photo_w_mm, MESSAGE_PHOTO_RANGE),
                           json_to_real(photo_h_mm, MESSAGE_PHOTO_RANGE)};
    if (!within(size.width, 5, 500) || !within(size.height, 5, 500)) throw InvalidValue(MESSAGE_PHOTO_RANGE);
    return size;
}

}  // namespace

int mm_to_px(double mm, int dpi) { return static_cast<int>(std::nearbyint(mm / 25.4 * dpi)); }

double json_to_real(const json& value, const std::string& message) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        if (auto parsed = real_text(value.get_ref<const std::string&>())) return *parsed;
    throw InvalidValue(message);
}

int json_to_integer(const json& value, const std::string& message) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return static_cast<int>(std::clamp<long long>(value.get<long long>(), -1e9, 1e9));
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return static_cast<int>(std::clamp<long long>(clamp_to_integer(value.get<double>()), -1e9, 1e9));
    if (value.is_string())
        if (auto parsed = whole_number_text(value.get_ref<const std::string&>()))
            return static_cast<int>(std::clamp<long long>(*parsed, -1e9, 1e9));
    throw InvalidValue(message);
}

bool json_truth(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::optional<int> parse_layout_count(const json& value, std::string_view field_name) {
    if (absent_count(value)) return std::nullopt;
    const std::string not_integer = std::string(field_name) + "必须是整数";
    if (value.is_boolean()) throw InvalidValue(not_integer);
    if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())
        throw InvalidValue(not_integer);
    const int count = json_to_integer(value, not_integer);
    if (!within(count, 1, 20)) throw InvalidValue(std::string(field_name) + "必须在 1 到 20 之间");
    return count;
}

std::optional<int> parse_layout_total_count(const json& value) {
    if (absent_count(value)) return std::nullopt;
    const int count = json_to_integer(value, MESSAGE_TOTAL_NOT_INTEGER);
    if (!within(count, 1, 100)) throw InvalidValue(MESSAGE_TOTAL_RANGE);
    return count;
}

MixedCounts parse_mixed_layout_counts(const json& data, std::string_view orientation, std::optional<int> count,
                                      std::optional<int> rows, std::optional<int> cols) {
    if (orientation != "mixed") return {};
    if (count || rows || cols) throw InvalidValue(MESSAGE_MIXED_WITH_GRID);
    const auto member = [&](const char* key) { return data.is_object() && data.contains(key) ? data[key] : json(); };
    MixedCounts counts{parse_layout_count(member("one_inch_count"), "1 寸数量"),
                       parse_layout_count(member("two_inch_count"), "2 寸数量")};
    if (!counts.one_inch || !counts.two_inch) throw InvalidValue(MESSAGE_MIXED_INCOMPLETE);
    return counts;
}

std::optional<PhotoSizeMm> validate_layout_params(double paper_w_mm, double paper_h_mm, int dpi, const json& photo_w_mm,
                                                  const json& photo_h_mm, double gap_mm) {
    if (!within(paper_w_mm, 50, 500) || !within(paper_h_mm, 50, 500)) throw InvalidValue(MESSAGE_PAPER_RANGE);
    if (!within(dpi, 72, 600)) throw InvalidValue(MESSAGE_DPI_RANGE);
    if (!within(gap_mm, 0, 20)) throw InvalidValue(MESSAGE_GAP_RANGE);
    return photo_size(photo_w_mm, photo_h_mm);
}

}  // namespace fotaro::layout

#include "layout/patch_forms.h"

#include "core/image_check.h"
#include "core/json_input.h"
#include "layout/layout_params.h"

#include <cmath>

namespace fotaro::layout {
namespace {

constexpr double PAPER_TOLERANCE_MM = 0.01;

template <typename T>
json optional_value(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// The PNG's size, or none when the bytes are not an intact PNG image.
std::optional<ImageInfo> png_info(std::string_view png) {
    try {
        ImageInfo info = validate_image_bytes(png, MAX_RESULT_BYTES, 1);
        if (info.format == "PNG") return info;
    } catch (const InvalidImage&) {
    }
    return std::nullopt;
}

std::optional<int> count_member(const json& values, const char* key) {
    const auto found = values.find(key);
    if (found == values.end() || !found->is_number_integer() || found->get<long long>() < 0 ||
        found->get<long long>() > 1'000'000)
        return std::nullopt;
    return found->get<int>();
}

std::optional<double> number_member(const json& values, const char* key) {
    const auto found = values.find(key);
    if (found == values.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

}  // namespace

std::string layout_patch_arguments(const LayoutRequest& request) {
    return json{{"photo_path", request.photo_path.string()},
                {"paper_width_mm", request.paper_width_mm},
                {"paper_height_mm", request.paper_height_mm},
                {"dpi", request.dpi},
                {"rows", optional_value(request.rows)},
                {"cols", optional_value(request.cols)},
                {"show_guides", request.show_guides},
                {"guide_color", request.guide_color},
                {"guide_style", request.guide_style},
                {"photo_w_mm", optional_value(request.photo_w_mm)},
                {"photo_h_mm", optional_value(request.photo_h_mm)},
                {"gap_mm", request.gap_mm},
                {"orientation", request.orientation},
                {"count", optional_value(request.count)},
                {"one_inch_count", optional_value(request.one_inch_count)},
                {"two_inch_count", optional_value(request.two_inch_count)}}
        .dump();
}

std::optional<LayoutResult> layout_patch_result(const LayoutRequest& request, std::string png,
                                                std::string_view values_json) {
    const JsonInput<json> input = read_json_input<json>(values_json);
    if (input.status != JsonInputStatus::object) return std::nullopt;
    const std::optional<ImageInfo> info = png_info(png);
    if (!info || info->width != mm_to_px(request.paper_width_mm, request.dpi) ||
        info->height != mm_to_px(request.paper_height_mm, request.dpi))
        return std::nullopt;
    const json& values = input.value;
    const std::optional<int> rows = count_member(values, "rows");
    const std::optional<int> cols = count_member(values, "cols");
    const std::optional<int> placed = count_member(values, "placed");
    const std::optional<double> width = number_member(values, "paper_width_mm");
    const std::optional<double> height = number_member(values, "paper_height_mm");
    const auto orientation = values.find("orientation");
    if (!rows || !cols || !placed || !width || !height || orientation == values.end() || !orientation->is_string())
        return std::nullopt;
    if (std::abs(*width - request.paper_width_mm) > PAPER_TOLERANCE_MM ||
        std::abs(*height - request.paper_height_mm) > PAPER_TOLERANCE_MM)
        return std::nullopt;
    const std::string text = orientation->get<std::string>();
    if (text != "portrait" && text != "landscape" && text != "mixed") return std::nullopt;
    return LayoutResult{std::move(png), *rows, *cols, *placed, *width, *height, text};
}

std::string background_patch_arguments(const BackgroundRequest& request) {
    return json{{"width", request.width},
                {"height", request.height},
                {"bg_mode", request.bg_mode},
                {"color1", request.color1},
                {"color2", request.color2}}
        .dump();
}

std::optional<std::string> background_patch_result(const BackgroundRequest& request, std::string png) {
    const std::optional<ImageInfo> info = png_info(png);
    if (!info || info->width != request.width || info->height != request.height) return std::nullopt;
    return png;
}

}  // namespace fotaro::layout

#pragma once
// The JSON forms in which the sheet builder and the background renderer cross
// the backend patch boundary (plugins/backend_patch/include/fotaro_backend_patch.h):
// the arguments a patch gets, and the check that its answer has the built-in
// function's shape.
#include "layout/background.h"
#include "layout/layout_sheet.h"

#include <optional>
#include <string>
#include <string_view>

namespace fotaro::layout {

// {"photo_path", "paper_width_mm", ...}: every LayoutRequest field under its
// own name, absent options as null.
std::string layout_patch_arguments(const LayoutRequest& request);
// The sheet a patch answered for request, or none unless png is a PNG image of
// the sheet's size in pixels (the paper at the request's dpi, as the built-in
// engine makes it) and values an object with integer rows, cols and placed
// (none negative), paper_width_mm and paper_height_mm equal to the request's
// (within 0.01 mm) and an orientation "portrait", "landscape" or "mixed".
// Other members are ignored.
std::optional<LayoutResult> layout_patch_result(const LayoutRequest& request, std::string png,
                                                std::string_view values_json);

// {"width", "height", "bg_mode", "color1", "color2"}.
std::string background_patch_arguments(const BackgroundRequest& request);
// The PNG a patch answered, or none unless it is a PNG image of the
// requested width and height.
std::optional<std::string> background_patch_result(const BackgroundRequest& request, std::string png);

}  // namespace fotaro::layout

#pragma once
// The one table of document photo sizes that export and layout offer as
// presets: documents that state pixels and a resolution (身份证, 社保卡),
// uploads that state pixels only (四六级, 学信网, 美国签证), and the documents
// the compliance check knows, under the same ids, with the common photo sizes
// taken from PHOTO_SIZE_PRESETS. Served to the interface by the layout routes.
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace fotaro {

// The resolution that turns a pixels-only size into millimetres for a print sheet.
inline constexpr int PIXELS_ONLY_PRINT_DPI = 300;

struct DocumentSize {
    const char* id;  // stable key (a compliance document's id where it is one)
    const char* name;
    int width_px;
    int height_px;
    int dpi;  // the stated resolution, or PIXELS_ONLY_PRINT_DPI when pixels_only
    double width_mm;
    double height_mm;
    bool pixels_only;  // the document states pixels only (an upload, not a print)
};

// Every row, in display order.
const std::vector<DocumentSize>& document_sizes();

// The row with that id, or nullptr.
const DocumentSize* find_document_size(std::string_view id);

// The rows as the interface reads them: a list of objects with the fields above.
nlohmann::json document_sizes_json();

}  // namespace fotaro

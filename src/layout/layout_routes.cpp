#include "layout/layout_routes.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/base64_image.h"
#include "core/document_sizes.h"
#include "core/errors.h"
#include "core/http_frame.h"
#include "core/id_photo_vocabulary.h"
#include "core/image_memory_budget.h"
#include "core/image_output.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "core/random.h"
#include "core/storage.h"
#include "layout/background.h"
#include "layout/layout_params.h"
#include "layout/layout_sheet.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fotaro::layout {
namespace {

namespace fs = std::filesystem;

constexpr const char* MESSAGE_NO_PHOTO = "请提供照片";
constexpr const char* MESSAGE_BAD_GUIDE_STYLE = "裁切线样式无效";
constexpr const char* MESSAGE_BAD_ORIENTATION = "排版方向无效";
constexpr const char* MESSAGE_BG_SIZE = "背景宽高必须在 16 到 4096 像素之间";
constexpr const char* MESSAGE_BG_PIXELS = "背景图片不能超过 1600 万像素";
constexpr const char* MESSAGE_BG_MODE = "背景模式无效";
constexpr std::int64_t MAX_BACKGROUND_PIXELS = 16000000;

// The member, or fallback when the body lacks it.
json member_or(const json& body, const char* key, const json& fallback) {
    auto found = body.find(key);
    return found == body.end() ? fallback : *found;
}

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool is_one_of(const json& value, std::initializer_list<const char*> choices) {
    if (!value.is_string()) return false;
    for (const char* choice : choices)
        if (value == choice) return true;
    return false;
}

struct LayoutInput {
    LayoutRequest request;
    std::string image;
};

// The request's parameters checked in the order the interface expects its
// messages, then the photo decoded.
LayoutInput read_layout_input(const json& body) {
    LayoutRequest r;
    r.paper_width_mm = json_to_real(member_or(body, "paper_width_mm", DEFAULT_PAPER_WIDTH_MM), "纸张宽度必须是数字");
    r.paper_height_mm = json_to_real(member_or(body, "paper_height_mm", DEFAULT_PAPER_HEIGHT_MM), "纸张高度必须是数字");
    r.dpi = json_to_integer(member_or(body, "dpi", DEFAULT_DPI), "DPI 必须是整数");
    r.show_guides = json_truth(member_or(body, "guides", true));
    r.guide_color = text_or_empty(member_or(body, "guide_color", "#D1D5DB"));
    const json style = member_or(body, "guide_style", "full");
    if (!is_one_of(style, {"full", "corners"})) throw InvalidValue(MESSAGE_BAD_GUIDE_STYLE);
    r.guide_style = style;
    json photo_w = member_or(body, "photo_w_mm", nullptr), photo_h = member_or(body, "photo_h_mm", nullptr);
    r.gap_mm = json_to_real(member_or(body, "gap_mm", 0.0), "照片间距必须是数字");
    r.count = parse_layout_total_count(member_or(body, "count", nullptr));
    r.rows = parse_layout_count(member_or(body, "rows", nullptr), "行数");
    r.cols = parse_layout_count(member_or(body, "cols", nullptr), "列数");
    const json orientation = member_or(body, "orientation", "auto");
    if (!is_one_of(orientation, {"auto", "mixed", "portrait", "landscape"}))
        throw InvalidValue(MESSAGE_BAD_ORIENTATION);
    r.orientation = orientation;
    const MixedCounts mixed = parse_mixed_layout_counts(body, r.orientation, r.count, r.rows, r.cols);
    r.one_inch_count = mixed.one_inch;
    r.two_inch_count = mixed.two_inch;
    if (r.orientation == "mixed") photo_w = photo_h = nullptr;
    if (auto size = validate_layout_params(r.paper_width_mm, r.paper_height_mm, r.dpi, photo_w, photo_h, r.gap_mm)) {
        r.photo_w_mm = size->width;
        r.photo_h_mm = size->height;
    }
    const json image_b64 = member_or(body, "image_b64", nullptr);
    if (!json_truth(image_b64)) throw InvalidValue(MESSAGE_NO_PHOTO);
    return {std::move(r), decode_layout_image(image_b64)};
}

// A file in uploads/ that is removed when the request is done with it,
// whatever the outcome.
class TemporaryUpload {
public:
    TemporaryUpload(const std::string& prefix, std::string_view bytes)
        : path_(storage_paths().upload_dir / (prefix + random::uuid_hex() + ".png")) {
        write_file_atomic(path_, bytes);
    }
    ~TemporaryUpload() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    TemporaryUpload(const TemporaryUpload&) = delete;
    TemporaryUpload& operator=(const TemporaryUpload&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

LayoutResult build_from_upload(const LayoutInput& input, const std::string& prefix) {
    TemporaryUpload upload(prefix, input.image);
    LayoutRequest request = input.request;
    request.photo_path = upload.path();
    return build_layout_image(request);
}

json layout_facts(const LayoutResult& result) {
    return {{"rows", result.rows},
            {"cols", result.cols},
            {"total", result.placed},
            {"paper_width_mm", result.paper_width_mm},
            {"paper_height_mm", result.paper_height_mm},
            {"orientation", result.orientation}};
}

// Answers refusals with 400 and their message, other failures with 500, the
// failure's text and an error log line starting with log_prefix.
void answer(Response& res, const char* log_prefix, const std::function<json()>& work) {
    try {
        send_json(res, work());
    } catch (const InvalidValue& error) {
        send_error(res, 400, error.what());
    } catch (const SystemBusy& error) {
        send_error(res, 503, error.what());
    } catch (const std::exception& error) {
        logger().error(log_prefix + std::string(error.what()));
        send_error(res, 500, error.what());
    }
}

// Set once when the routes are registered.
SheetProof sheet_proof;

// The sheet as paper printed through the profile would show it (proof_icc, a
// profile path; proof_gamut_warning greys what the profile cannot reproduce).
std::string soft_proofed(const std::string& png, const json& body, int dpi) {
    if (!sheet_proof) throw InvalidValue("打印校样不可用");
    return sheet_proof(png, text_or_empty(member_or(body, "proof_icc", nullptr)),
                       json_truth(member_or(body, "proof_gamut_warning", false)), dpi);
}

void layout_preview(const Request& req, Response& res) {
    answer(res, "LAYOUT ERROR: ", [&] {
        const json request_body = read_json_body(req);
        const LayoutInput input = read_layout_input(request_body);
        const bool proof = !member_or(request_body, "proof_icc", nullptr).is_null();
        const LayoutResult result = build_from_upload(input, "layout_preview_");
        json body = layout_facts(result);
        body["preview_b64"] =
            base64_encode(proof ? soft_proofed(result.png, request_body, input.request.dpi) : result.png);
        return body;
    });
}

void layout_print(const Request& req, Response& res) {
    answer(res, "PRINT ERROR: ", [&] {
        const json request_body = read_json_body(req);
        const std::string format = normalize_image_output_format(member_or(request_body, "format", nullptr), "png");
        const LayoutInput input = read_layout_input(request_body);
        const LayoutResult result = build_from_upload(input, "layout_print_");
        const std::string bytes = convert_image_bytes(result.png, format, input.request.dpi);
        const std::string filename =
            "photo_layout_" + random::uuid_hex() + std::string(find_image_output_format(format)->extension);
        write_file_atomic(storage_paths().results_dir / filename, bytes);
        json body = layout_facts(result);
        body["filename"] = filename;
        body["download_url"] = "/api/download/" + filename;
        return body;
    });
}

// A whole number as Python's int() reads it; anything else is an internal
// error of this route, not a refused value.
int background_integer(const json& value) {
    try {
        return json_to_integer(value, "");
    } catch (const InvalidValue&) {
        throw std::invalid_argument("invalid literal for int(): " + value.dump());
    }
}

void generate_background(const Request& req, Response& res) {
    const json body = read_json_body(req);
    try {
        BackgroundRequest bg;
        bg.width = background_integer(member_or(body, "width", 413));
        bg.height = background_integer(member_or(body, "height", 531));
        const json mode = member_or(body, "bg_mode", nullptr);
        bg.bg_mode = mode.is_null() ? "solid" : mode.is_string() ? normalize_bg_mode(mode.get<std::string_view>()) : "";
        bg.color1 = text_or_empty(member_or(body, "color1", "#FFFFFF"));
        bg.color2 = text_or_empty(member_or(body, "color2", ""));
        if (bg.width < 16 || bg.width > 4096 || bg.height < 16 || bg.height > 4096)
            return send_error(res, 400, MESSAGE_BG_SIZE);
        if (std::int64_t(bg.width) * bg.height > MAX_BACKGROUND_PIXELS) return send_error(res, 400, MESSAGE_BG_PIXELS);
        if (bg.bg_mode != "solid" && bg.bg_mode != "center" && bg.bg_mode != "updown")
            return send_error(res, 400, MESSAGE_BG_MODE);
        send_json(res, {{"image_b64", base64_encode(gen_bg_image(bg))}, {"mime", "image/png"}});
    } catch (const std::exception& error) {
        logger().error("Background generation error: " + std::string(error.what()));
        send_error(res, 500, error.what());
    }
}

// The document photo sizes the layout panel and the export options offer.
void photo_sizes(const Request&, Response& res) { send_json(res, {{"sizes", document_sizes_json()}}); }

}  // namespace

void register_layout_routes(HttpFrame& frame, SheetProof proof) {
    sheet_proof = std::move(proof);
    frame.post("/api/layout/preview", layout_preview);
    frame.post("/api/layout/print", layout_print);
    frame.post("/api/bg/generate", generate_background);
    frame.get("/api/layout/photo-sizes", photo_sizes);
}

}  // namespace fotaro::layout

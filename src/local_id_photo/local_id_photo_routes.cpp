#include "local_id_photo/local_id_photo_routes.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/generated_files.h"
#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/image_intake.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "core/random.h"
#include "core/storage.h"

#include <memory>
#include <mutex>
#include <optional>

namespace fotaro::local_id_photo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* MESSAGE_NO_PHOTO = "请上传照片或选择一张结果图片";
constexpr const char* MESSAGE_NO_DOCUMENT = "请选择证件类型，或填写照片的宽、高（毫米）";
constexpr const char* MESSAGE_BAD_SIZE = "照片尺寸应为 10–100 毫米";
constexpr const char* MESSAGE_BAD_DPI = "输出分辨率应为 72–1200 DPI";
// Sides and resolution of a photo given by its size.
constexpr double MIN_SIDE_MM = 10, MAX_SIDE_MM = 100, MIN_DPI = 72, MAX_DPI = 1200;
constexpr const char* MESSAGE_NO_MODEL = "本地换底模型缺失，请重新安装程序";

std::optional<std::string> form_field(const Request& req, const std::string& name) {
    if (req.has_file(name)) return req.get_file_value(name).content;
    if (req.has_param(name)) return req.get_param_value(name);
    return std::nullopt;
}

// A decimal field within [low, high]; absent gives fallback.
double number_field(const Request& req, const std::string& name, double fallback, double low, double high,
                    const char* message) {
    const std::optional<std::string> text = form_field(req, name);
    if (!text || text->empty()) return fallback;
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(*text, &used);
    } catch (const std::exception&) {
        throw InvalidValue(message);
    }
    if (used != text->size() || !(value >= low && value <= high)) throw InvalidValue(message);
    return value;
}

DocumentChoice document_choice(const Request& req) {
    DocumentChoice document;
    document.id = form_field(req, "document").value_or("");
    document.dpi = number_field(req, "dpi", 300, MIN_DPI, MAX_DPI, MESSAGE_BAD_DPI);
    if (!document.id.empty()) return document;
    document.width_mm = number_field(req, "width_mm", 0, MIN_SIDE_MM, MAX_SIDE_MM, MESSAGE_BAD_SIZE);
    document.height_mm = number_field(req, "height_mm", 0, MIN_SIDE_MM, MAX_SIDE_MM, MESSAGE_BAD_SIZE);
    if (document.width_mm == 0 || document.height_mm == 0) throw InvalidValue(MESSAGE_NO_DOCUMENT);
    return document;
}

// The photo's bytes: an upload taken in like any upload, or a result image
// named by its address.
std::string photo_bytes(const Request& req) {
    if (req.has_file("file") && !req.get_file_value("file").content.empty()) {
        return take_in_photo(req.get_file_value("file").content, MAX_UPLOAD_BYTES).bytes;
    }
    const std::string url = form_field(req, "url").value_or("");
    if (url.empty()) throw InvalidValue(MESSAGE_NO_PHOTO);
    return read_result_image(url, request_host(req));
}

class LocalIdPhoto {
public:
    explicit LocalIdPhoto(Services services) : services_(std::move(services)) {}

    json make(const Request& req) const {
        const DocumentChoice document = document_choice(req);
        const BackgroundChoice choice = background_choice(form_field(req, "bg_mode").value_or("solid"),
                                                          form_field(req, "bg_color").value_or("#438EDB"),
                                                          form_field(req, "bg_color2").value_or(""));
        const vips::VImage rgb = decode_photo(photo_bytes(req));
        const DocumentPhoto cut = make_id_photo(rgb, choice, document, services_, segmenter());
        const Rgb8 out = rgb8_of(cut.image);

        const std::string id = random::uuid_hex();
        const std::string filename = "local_" + id + ".png";
        const fs::path file = storage_paths().results_dir / filename;
        write_file_atomic(file,
                          encode_png({out.pixels.data(), out.width, out.height, 3}, Resolution{cut.dpi, cut.dpi}));
        const json params = {{"source", "local"},
                             {"source_label", "本地"},
                             {"bg_color", choice.colour},
                             {"bg_mode", choice.mode},
                             {"bg_color2", choice.colour2},
                             {"document", document.id},
                             {"width_mm", document.width_mm},
                             {"height_mm", document.height_mm},
                             {"dpi", document.dpi},
                             {"note", form_field(req, "note").value_or("")}};
        services_.record_history(
            {{"id", id}, {"task_id", id}, {"time", now_text()}, {"params", params}, {"result_urls", {file.string()}}});
        logger().info("local_id_photo: wrote " + filename + " (" + std::to_string(out.width) + "x" +
                      std::to_string(out.height) + ")");
        const std::string url = result_image_address(filename);
        const std::string download = "/api/download/" + percent_encode(filename);
        return {{"task_id", id},        {"state", "SUCCESS"},
                {"status", "SUCCESS"},  {"results", {{{"url", url}, {"downloadUrl", download}}}},
                {"result_urls", {url}}, {"filename", filename},
                {"url", url},           {"downloadUrl", download},
                {"width", out.width},   {"height", out.height},
                {"dpi", cut.dpi},       {"params", params}};
    }

private:
    const PersonSegmenter& segmenter() const {
        std::call_once(loaded_, [&] {
            try {
                segmenter_ = std::make_unique<PersonSegmenter>(PersonSegmenter::from_file(services_.model_path));
            } catch (const std::exception& error) {
                logger().error(std::string("local_id_photo: segmentation model not loaded: ") + error.what());
            }
        });
        if (!segmenter_) throw InvalidValue(MESSAGE_NO_MODEL);
        return *segmenter_;
    }

    Services services_;
    mutable std::once_flag loaded_;
    mutable std::unique_ptr<PersonSegmenter> segmenter_;
};

}  // namespace

void register_local_id_photo_routes(HttpFrame& frame, Services services) {
    auto shared = std::make_shared<const LocalIdPhoto>(std::move(services));
    frame.post("/api/local/id-photo",
               [shared](const Request& req, Response& res) { send_json(res, shared->make(req)); });
}

}  // namespace fotaro::local_id_photo

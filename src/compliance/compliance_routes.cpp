#include "compliance/compliance_routes.h"

#include "core/atomic_file.h"
#include "core/base64_image.h"
#include "core/errors.h"
#include "core/generated_files.h"
#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/image_colour.h"
#include "core/image_memory_budget.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "core/random.h"
#include "core/result_cache.h"
#include "core/storage.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace fotaro::compliance {
namespace {

namespace fs = std::filesystem;

constexpr const char* MESSAGE_NO_PHOTO = "请提供照片";
constexpr const char* MESSAGE_BAD_DOCUMENT = "证件类型无效";

struct SourcePhoto {
    std::string bytes;
    RgbImage image;
    double dpi = DEFAULT_COMPLIANCE_DPI;
};

std::string text_member(const json& body, const char* key) {
    auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The photo's bytes, accepted (formats, sides, pixel limit) before decoding.
std::string read_photo_bytes(const json& body, const Request& req) {
    const std::string url = text_member(body, "url");
    if (!url.empty()) return read_result_image(url, request_host(req));
    auto image_b64 = body.find("image_b64");
    if (image_b64 == body.end() || image_b64->is_null()) throw InvalidValue(MESSAGE_NO_PHOTO);
    return decode_layout_image(*image_b64);
}

// Upright (EXIF orientation applied), 8-bit sRGB, alpha flattened on white.
vips::VImage decode_rgb(const std::string& bytes) {
    vips::VImage image = decode_viewable(bytes);
    if (image.has_alpha()) image = image.flatten(vips::VImage::option()->set("background", 255));
    return image.cast(VIPS_FORMAT_UCHAR);
}

const DocumentRules& requested_document(const json& body) {
    const DocumentRules* document = find_document_rules(text_member(body, "document"));
    if (!document) throw InvalidValue(MESSAGE_BAD_DOCUMENT);
    return *document;
}

struct CheckedPhoto {
    ImageMemoryBudget::Reservation memory;  // for as long as the pixels are worked on
    vips::VImage image;
    ComplianceReport report;
};

CheckedPhoto check_photo(const Request& req, const FaceLandmarkFinder& finder) {
    const json body = read_json_body(req);
    const DocumentRules& document = requested_document(body);
    const std::string bytes = read_photo_bytes(body, req);
    CheckedPhoto checked{{}, decode_rgb(bytes), {}};  // read lazily: only the header so far
    // The decoded pixels, their copy for the check and the finder's or crop's work.
    checked.memory = image_memory_budget().reserve(std::size_t(checked.image.width()) * checked.image.height() * 3 * 3);
    FaceLandmarks face = finder(checked.image);
    if (!face.problem.empty()) throw InvalidValue(face.problem);
    const auto stored = read_stored_resolution(bytes);
    checked.report = check_compliance(document, rgb_pixels(checked.image), stored ? stored->x : DEFAULT_COMPLIANCE_DPI,
                                      face.points, face.faces);
    return checked;
}

// The crop resampled to the document's size at 300 dpi, as PNG.
std::string cropped_png(const vips::VImage& image, const ComplianceReport& report) {
    const RgbImage pixels = rgb_pixels(crop_to_document(image, report));
    return encode_png({pixels.pixels.data(), pixels.width, pixels.height, 3},
                      Resolution{DEFAULT_COMPLIANCE_DPI, DEFAULT_COMPLIANCE_DPI});
}

void crop_photo(const Request& req, Response& res, const FaceLandmarkFinder& finder) {
    const CheckedPhoto checked = check_photo(req, finder);
    if (!checked.report.crop) throw InvalidValue(checked.report.crop_reason);
    const std::string filename =
        std::string("compliance_") + checked.report.document->id + "_" + random::uuid_hex() + ".png";
    write_file_atomic(storage_paths().results_dir / filename, cropped_png(checked.image, checked.report));
    const auto size = document_pixel_size(*checked.report.document, DEFAULT_COMPLIANCE_DPI);
    send_json(res, {{"filename", filename},
                    {"url", "/api/result-image/" + filename},
                    {"downloadUrl", "/api/download/" + filename},
                    {"download_url", "/api/download/" + filename},
                    {"width", size[0]},
                    {"height", size[1]},
                    {"dpi", DEFAULT_COMPLIANCE_DPI},
                    {"crop", compliance_json(checked.report)["crop"]}});
}

}  // namespace

RgbImage rgb_pixels(const vips::VImage& image) {
    RgbImage rgb{image.width(), image.height(), {}};
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&size), g_free);
    const auto* bytes = static_cast<const std::uint8_t*>(memory.get());
    rgb.pixels.assign(bytes, bytes + size);
    return rgb;
}

vips::VImage crop_to_document(const vips::VImage& image, const ComplianceReport& report) {
    const CropRect& crop = *report.crop;
    const auto size = document_pixel_size(*report.document, DEFAULT_COMPLIANCE_DPI);
    vips::VImage out = image.extract_area(crop.x, crop.y, crop.width, crop.height)
                           .resize(double(size[0]) / crop.width, vips::VImage::option()
                                                                     ->set("vscale", double(size[1]) / crop.height)
                                                                     ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding inside resize may leave a pixel more or less.
    out = out.embed(0, 0, size[0], size[1], vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return out.cast(VIPS_FORMAT_UCHAR);
}

namespace {

// A full image memory budget is answered 503 like the editor's and the sheets'.
RouteHandler busy_as_503(RouteHandler handler) {
    return [handler = std::move(handler)](const Request& req, Response& res) {
        try {
            handler(req, res);
        } catch (const SystemBusy& busy) {
            send_error(res, 503, busy.what());
        }
    };
}

}  // namespace

void register_compliance_routes(HttpFrame& frame, FaceLandmarkFinder finder) {
    auto shared = std::make_shared<const FaceLandmarkFinder>(std::move(finder));
    frame.get("/api/compliance/documents", [](const Request&, Response& res) {
        send_json(res, {{"documents", document_list_json()}});
    });
    frame.post("/api/compliance/check", busy_as_503([shared](const Request& req, Response& res) {
                   send_json(res, compliance_json(check_photo(req, *shared).report));
               }));
    frame.post("/api/compliance/crop",
               busy_as_503([shared](const Request& req, Response& res) { crop_photo(req, res, *shared); }));
}

}  // namespace fotaro::compliance

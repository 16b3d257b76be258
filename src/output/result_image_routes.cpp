#include "output/result_image_routes.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/generated_files.h"
#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/image_colour.h"
#include "core/image_output.h"
#include "core/image_resolution.h"
#include "core/output_names.h"
#include "core/random.h"
#include "core/storage.h"

#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace fotaro::output {
namespace {

const char* const MESSAGE_FILE_MISSING = "文件不存在";

bool is_plain_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// The name as a quoted-string: printable ASCII kept (quote and backslash
// escaped), every other byte shown as "_".
std::string quoted_name(const std::string& name) {
    std::string quoted = "\"";
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '_');
    }
    return quoted + "\"";
}

// RFC 5987 value: UTF-8 with every byte outside attr-char percent-encoded.
std::string extended_value(const std::string& name) {
    std::string encoded = "UTF-8''";
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
            encoded.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return encoded;
}

void serve_result(const Request& req, Response& res, const std::string& disposition) {
    std::optional<std::string> host;
    if (req.has_header("Host")) host = req.get_header_value("Host");
    // The raw target: an encoded slash must still be visible to the lookup.
    auto file = resolve_generated_file_from_url(req.target, host);
    if (!file) return send_error(res, 404, MESSAGE_FILE_MISSING);
    std::string name = file->filename().string();
    send_file(req, res, *file, image_content_type(name));
    if (res.status == 200 || res.status == 206 || res.status == 304)
        res.set_header("Content-Disposition", content_disposition(disposition, name));
}

const char* const MESSAGE_NO_IMAGE_URL = "请提供要翻转的图片地址";
const char* const MESSAGE_UNREADABLE = "图片无法读取，请重新生成或选择其他结果";

// The image turned left to right, in its own output format (JPEG stays JPEG,
// anything else becomes PNG) with the resolution it recorded.
std::string mirrored_bytes(const std::string& bytes, const std::string& format) {
    void* buffer = nullptr;
    std::size_t size = 0;
    try {
        vips::VImage image = decode_viewable(bytes);
        image.flip(VIPS_DIRECTION_HORIZONTAL).write_to_buffer(".png", &buffer, &size);
    } catch (const vips::VError&) {
        throw InvalidValue(MESSAGE_UNREADABLE);
    }
    std::unique_ptr<void, decltype(&g_free)> owned(buffer, g_free);
    std::optional<int> dpi;
    if (const auto stored = read_stored_resolution(bytes)) dpi = static_cast<int>(std::lround(stored->x));
    return convert_image_bytes({static_cast<const char*>(buffer), size}, format, dpi);
}

void mirror_result(const Request& req, Response& res) {
    const json body = read_json_body(req);
    const auto url = body.find("url");
    if (url == body.end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        throw InvalidValue(MESSAGE_NO_IMAGE_URL);
    std::optional<std::string> host;
    if (req.has_header("Host")) host = req.get_header_value("Host");
    const auto file = resolve_generated_file_from_url(url->get<std::string>(), host);
    if (!file) return send_error(res, 404, MESSAGE_FILE_MISSING);
    const std::string format = image_content_type(file->filename().string()) == "image/jpeg" ? "jpg" : "png";
    const std::string mirrored = mirrored_bytes(read_file_bytes(*file, MAX_RESULT_BYTES), format);
    const std::string filename = "mirror_" + random::uuid_hex() + (format == "jpg" ? ".jpg" : ".png");
    write_file_atomic(storage_paths().results_dir / filename, mirrored);
    send_json(res, {{"filename", filename},
                    {"url", result_image_address(filename)},
                    {"downloadUrl", "/api/download/" + percent_encode(filename)},
                    {"download_url", "/api/download/" + percent_encode(filename)}});
}

}  // namespace

std::string image_content_type(const std::string& file_name) {
    std::string extension = split_extension(file_name).second;
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".png") return "image/png";
    if (extension == ".webp") return "image/webp";
    return "application/octet-stream";
}

std::string content_disposition(const std::string& kind, const std::string& file_name) {
    std::string value = kind + "; filename=" + quoted_name(file_name);
    if (!is_plain_ascii(file_name)) value += "; filename*=" + extended_value(file_name);
    return value;
}

void register_result_image_routes(HttpFrame& frame) {
    frame.get("/api/result-image/(.+)", [](const Request& req, Response& res) { serve_result(req, res, "inline"); });
    frame.get("/api/download-image/(.+)",
              [](const Request& req, Response& res) { serve_result(req, res, "attachment"); });
    frame.get("/api/download/(.+)", [](const Request& req, Response& res) { serve_result(req, res, "attachment"); });
    frame.post("/api/result-image-mirror", mirror_result);
}

}  // namespace fotaro::output

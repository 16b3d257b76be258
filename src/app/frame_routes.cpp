#include "app/frame_routes.h"

#include "app/window_host.h"
#include "core/active_version.h"
#include "core/clock.h"
#include "core/deployment.h"
#include "core/errors.h"
#include "core/http_frame.h"
#include "core/image_intake.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/outbound_http.h"
#include "core/text.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace fotaro {
namespace {
using namespace std::chrono_literals;

constexpr std::size_t MAX_METADATA_BYTES = 4 * 1024 * 1024;
const char* const RELAYED_PATHS[] = {
    "/api/client-assets/shared/recharge-qr/meta",
    "/api/client-assets/fotaro/wechat-group-qr/meta",
    "/api/fotaro-notice/latest",
};

bool is_web_address(const std::string& address) {
    return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

// Reads the whole body, up to limit bytes; none when it is longer.
std::optional<std::string> read_body(HttpResponse& response, std::size_t limit) {
    std::string body;
    while (true) {
        std::string chunk = response.read(64 * 1024);
        if (chunk.empty()) return body;
        body += chunk;
        if (body.size() > limit) return std::nullopt;
    }
}

// The body as JSON, or nothing when it is missing, not JSON or nested too deeply.
std::optional<json> parse_body(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    JsonInput<json> input = read_json_input<json>(*body);
    if (!input.well_formed()) return std::nullopt;
    return std::move(input.value);
}

std::string text_member(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Without Unicode white space too: a Chinese input method types U+3000.
std::string trim(const std::string& text) { return std::string(trim_white_space(text)); }

// The relayed body as a value, integers too large for 64 bits kept as their
// digits; a discarded value when it is missing, not JSON, or nested too deeply.
json parse_relayed(const std::optional<std::string>& body) {
    if (!body) return json(json::value_t::discarded);
    JsonInput<json> input = read_json_input<json>(*body, {.keep_big_integer_digits = true});
    if (!input.well_formed()) return json(json::value_t::discarded);
    return std::move(input.value);
}

// The one writer's text, with kept digits written as they came.
void write_relayed(const json& value, std::string& out) {
    if (value.is_binary()) {
        out.append(value.get_binary().begin(), value.get_binary().end());
    } else if (value.is_object()) {
        out += '{';
        for (auto item = value.begin(); item != value.end(); ++item) {
            if (item != value.begin()) out += ',';
            out += to_json_text(item.key()) + ':';
            write_relayed(item.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (auto item = value.begin(); item != value.end(); ++item) {
            if (item != value.begin()) out += ',';
            write_relayed(*item, out);
        }
        out += ']';
    } else {
        out += to_json_text(value);
    }
}

void health(const Request&, Response& res) {
    send_json(res, {{"status", "ok"}, {"version", active_version()}, {"timestamp", clock::now_seconds()}});
}

// Opens an outside page in the default browser and answers the outcome.
void answer_browser_open(Response& res, const std::string& address, const std::string& failure_log) {
    std::string error;
    try {
        if (open_url_in_browser(address)) return send_json(res, {{"success", true}});
        error = "无法打开默认浏览器";
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    logger().warning(failure_log + error);
    send_json(res, {{"success", false}, {"error", error}}, 500);
}

void open_checkin(const Request&, Response& res) {
    const std::string address = resolve_checkin_url();
    if (address.empty()) return send_error(res, 404, MESSAGE_CHECKIN_NOT_CONFIGURED);
    answer_browser_open(res, address, "Failed to open RunningHub checkin page: ");
}

void open_key_tutorial(const Request&, Response& res) {
    const std::string address = deployment_settings().key_tutorial_url;
    if (address.empty()) return send_error(res, 404, MESSAGE_TUTORIAL_NOT_CONFIGURED);
    answer_browser_open(res, address, "Failed to open RunningHub key tutorial: ");
}

void open_url(const Request& req, Response& res) {
    json body = read_json_body(req);
    std::string address = body.contains("url") && body["url"].is_string() ? trim(body["url"].get<std::string>()) : "";
    if (!is_web_address(address)) throw InvalidValue("链接仅支持 http 或 https 协议");
    try {
        open_url_in_child_window(address);
        send_json(res, {{"success", true}});
    } catch (const std::exception& failure) {
        logger().warning(std::string("Failed to open URL: ") + failure.what());
        send_json(res, {{"success", false}, {"error", failure.what()}}, 500);
    }
}

void relay_metadata(const Request& req, Response& res) {
    const std::string& path = req.path;
    // No administration server configured: nothing to ask.
    if (deployment_settings().admin_server_url.empty()) return send_error(res, 404, MESSAGE_ADMIN_NOT_CONFIGURED);
    std::optional<std::string> body;
    int status = 0;
    try {
        HttpResponse answer = create_session(false).get(deployment_settings().admin_server_url + path, 8s,
                                                        {{"Accept", "application/json"}});
        status = answer.status();
        body = read_body(answer, MAX_METADATA_BYTES);
    } catch (const std::exception& failure) {
        logger().warning("Failed to proxy client metadata " + path + ": " + failure.what());
        return send_error(res, 502, "管理端资产接口不可用");
    }
    json value = parse_relayed(body);
    if (value.is_discarded()) return send_error(res, 502, "管理端资产接口响应异常");
    std::string text;
    write_relayed(value, text);
    res.status = status;
    res.set_content(text, "application/json");
}

// The photo in the body as the program takes it in: a phone's HEIC, AVIF or a
// TIFF comes back as the JPEG every route would make of it, so that the
// interface can show and send a photo its web view cannot decode. Refusals are
// the intake's own 400 answers.
void photo_intake(const Request& req, Response& res) {
    IntakePhoto photo = take_in_photo(req.body);
    std::string type = photo.info.format;
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Source-Format", photo.source_format);
    res.set_content(std::move(photo.bytes), "image/" + type);
}

}  // namespace

std::string resolve_checkin_url() {
    std::string address;
    if (deployment_settings().admin_server_url.empty()) return deployment_settings().checkin_page_url;
    try {
        HttpResponse answer =
            create_session(true).get(deployment_settings().admin_server_url + "/api/client-links/shared", 5s);
        auto body = read_body(answer, MAX_METADATA_BYTES);
        json links = parse_body(body).value_or(json());
        json field = links.is_object() ? links.value("/fields/signin_url"_json_pointer, json()) : json();
        if (answer.status() < 400 && field.is_object()) {
            address = text_member(field, "value");
            if (address.empty()) address = text_member(field, "default");
        }
    } catch (const std::exception& failure) {
        logger().debug(std::string("check-in link lookup failed: ") + failure.what());
    }
    // Only web pages are handed to the browser; anything else falls back too.
    address = trim(address);
    return is_web_address(address) ? address : deployment_settings().checkin_page_url;
}

void register_frame_routes(HttpFrame& frame) {
    frame.get("/api/health", health);
    frame.post("/api/open-checkin", open_checkin);
    frame.post("/api/open-key-tutorial", open_key_tutorial);
    frame.post("/api/open-url", open_url);
    frame.post("/api/photo-intake", photo_intake);
    for (const char* path : RELAYED_PATHS) frame.get(path, relay_metadata);
}

}  // namespace fotaro

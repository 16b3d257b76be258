#include "color_adjustment/editor_routes.h"

#include "color_adjustment/editor_images.h"
#include "color_adjustment/face_balance.h"
#include "core/atomic_file.h"
#include "core/cleanup.h"
#include "core/clock.h"
#include "core/generated_files.h"
#include "core/image_intake.h"
#include "core/image_memory_budget.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "core/output_names.h"
#include "core/random.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "core/text.h"
#include "core/window_requests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <regex>
#include <typeinfo>

namespace fotaro {
namespace fs = std::filesystem;

namespace {

const char* const MESSAGE_SESSION_EXPIRED = "调色会话不存在或已过期";
const char* const MESSAGE_BAD_OPEN_REQUEST = "打开调色工作台的请求无效";
const char* const MESSAGE_BAD_UPLOAD = "上传照片格式无效或文件过大";
const char* const MESSAGE_BAD_UPLOAD_PATH = "上传照片路径无效";
const char* const MESSAGE_UPLOAD_NOT_SAVED = "保存上传照片失败";
const char* const MESSAGE_NO_SOURCE = "结果图片不存在或不允许用于调色";
const char* const MESSAGE_CREATE_FAILED = "调色会话创建失败";
const char* const MESSAGE_BAD_REQUEST = "调色请求格式无效";
const char* const MESSAGE_NO_EDIT_STATE = "编辑状态不能为空";
const char* const MESSAGE_BAD_EDIT_STATE = "编辑状态格式无效";
const char* const MESSAGE_ANALYSIS_FAILED = "人脸分析失败";
const char* const MESSAGE_PREVIEW_FAILED = "预览生成失败";
const char* const MESSAGE_PREVIEW_SUPERSEDED = "已有更新的预览请求";
const char* const MESSAGE_APPLY_FAILED = "应用调色失败";
const char* const MESSAGE_BAD_RESULT_PATH = "编辑结果路径无效";
const char* const MESSAGE_RESULT_SIZE = "编辑结果过大或为空";
const char* const EDITOR_PAGE = "/static/color-adjustment.html?";
const std::size_t MAX_SOURCE_TEXT = 4096;
const std::size_t MAX_EDITED_STEM_CHARACTERS = 80;
const std::size_t EDITED_SUFFIX_HEX = 12;
const char* const SESSION_PATH = "/api/color-adjustment/session/([^/]+)";

// A refusal with its own status, answered as {"success": false, "message"}.
struct Refused {
    int status;
    std::string message;
};

// What a route answers for a failure it does not know: the 400 fall-back for
// an empty message, the 500 text and its log line. Without log_text such a
// failure goes on to the frame.
struct Failure {
    const char* fallback = nullptr;
    const char* log_text = nullptr;
};

void refuse(Response& res, int status, const std::string& message) {
    send_json(res, {{"success", false}, {"message", message}}, status);
}

std::string message_or(const char* text, const char* fallback) {
    return *text != '\0' || fallback == nullptr ? std::string(text) : std::string(fallback);
}

// Validation, decoding and file-system errors are the caller's (400);
// everything else, plug-in failures included, is ours (500).
template <class Handler>
void answer(Response& res, const Failure& failure, Handler handler) {
    try {
        send_json(res, handler());
    } catch (const SessionNotFound&) {
        refuse(res, 404, MESSAGE_SESSION_EXPIRED);
    } catch (const Refused& refusal) {
        refuse(res, refusal.status, refusal.message);
    } catch (const SystemBusy&) {
        refuse(res, 503, MESSAGE_SYSTEM_BUSY);
    } catch (const InvalidValue& error) {
        refuse(res, 400, message_or(error.what(), failure.fallback));
    } catch (const vips::VError& error) {
        refuse(res, 400, message_or(error.what(), failure.fallback));
    } catch (const fs::filesystem_error& error) {
        refuse(res, 400, message_or(error.what(), failure.fallback));
    } catch (const std::exception& error) {
        if (failure.log_text == nullptr) throw;
        logger().error(std::string(failure.log_text) + ": " + typeid(error).name() + ": " + error.what());
        refuse(res, 500, failure.fallback);
    }
}

json to_answer(const JsonValue& value) { return json::parse(value.dump()); }

fs::path model_dir() { return storage_paths().static_dir / "models"; }

// One analyser for the process: the models load once and are shared read-only.
MediaPipeFaceAnalyzer& face_analyzer() {
    static MediaPipeFaceAnalyzer analyzer(model_dir());
    return analyzer;
}

// The body as a JSON object read leniently (absent, malformed or another type: {}).
JsonValue lenient_body(const Request& req) {
    JsonInput<JsonValue> input = read_json_input<JsonValue>(req.body);
    return input.status == JsonInputStatus::object ? input.value : JsonValue::object();
}

JsonValue member(const JsonValue& object, const char* name) {
    auto found = object.find(name);
    return found == object.end() ? JsonValue() : *found;
}

// The unparsed edit-state document of a request and its parsed form.
struct RequestedState {
    JsonValue document;
    ParsedEditState parsed;
};

RequestedState read_request_state(const JsonValue& body) {
    if (!body.is_object()) throw InvalidValue(MESSAGE_BAD_REQUEST);
    JsonValue document = JsonValue::object();
    if (body.contains("editState")) {
        document = body["editState"];
    } else {
        for (const char* key : {"globalAdjustments", "balanceSettings", "strokes", "neckMask"}) {
            if (body.contains(key)) document[key] = body[key];
        }
    }
    if (document.is_null()) throw InvalidValue(MESSAGE_NO_EDIT_STATE);
    if (!document.is_object()) throw InvalidValue(MESSAGE_BAD_EDIT_STATE);
    ParsedEditState parsed = parse_edit_state(document);
    return {std::move(document), std::move(parsed)};
}

// ---- open ----

const httplib::MultipartFormData* uploaded_file(const Request& req) {
    auto found = req.files.find("sourceImage");
    return found != req.files.end() && !found->second.filename.empty() ? &found->second : nullptr;
}

bool carries_file(const Request& req) {
    return std::any_of(req.files.begin(), req.files.end(),
                       [](const auto& part) { return !part.second.filename.empty(); });
}

// The form's text fields (the first of each name).
JsonValue form_fields(const Request& req) {
    JsonValue fields = JsonValue::object();
    for (const auto& [name, part] : req.files) {
        if (part.filename.empty() && !fields.contains(name)) fields[name] = part.content;
    }
    return fields;
}

JsonValue open_body(const Request& req) {
    if (carries_file(req)) return form_fields(req);
    JsonInput<JsonValue> input = read_json_input<JsonValue>(req.body);
    if (input.status == JsonInputStatus::not_object) throw InvalidValue(MESSAGE_BAD_OPEN_REQUEST);
    return input.status == JsonInputStatus::object ? input.value : JsonValue::object();
}

const char* upload_extension(const std::string& format) {
    if (format == "JPEG") return "jpg";
    if (format == "WEBP") return "webp";
    return "png";
}

// The upload written to a new temporary file in results/.
fs::path store_upload(const httplib::MultipartFormData& file) {
    IntakePhoto upload;
    try {
        upload = take_in_photo(file.content.substr(0, MAX_UPLOAD_BYTES + 1), MAX_UPLOAD_BYTES);
    } catch (const InvalidValue& error) {
        throw InvalidValue(message_or(error.what(), MESSAGE_BAD_UPLOAD));
    }
    const ImageInfo& info = upload.info;
    const fs::path results = storage_paths().results_dir;
    const fs::path path =
        results / (TEMPORARY_UPLOAD_PREFIX + random::uuid_hex() + "." + upload_extension(info.format));
    if (!is_within(path, results)) throw InvalidValue(MESSAGE_BAD_UPLOAD_PATH);
    try {
        write_file_atomic(path, upload.bytes);
    } catch (const std::exception& error) {
        logger().error(std::string("Failed to save the color adjustment upload: ") + error.what());
        throw Refused{500, MESSAGE_UPLOAD_NOT_SAVED};
    }
    return path;
}

std::string result_id_of(const JsonValue& body, const fs::path& source) {
    const JsonValue value = member(body, "resultId");
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return source.stem().string();
}

std::string form_encoded(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string query;
    for (const auto& [name, value] : fields) {
        std::string encoded = percent_encode(value);
        for (std::size_t at = encoded.find("%20"); at != std::string::npos; at = encoded.find("%20", at + 1)) {
            encoded.replace(at, 3, "+");
        }
        query += (query.empty() ? "" : "&") + percent_encode(name) + "=" + encoded;
    }
    return query;
}

bool open_window(const JsonValue& body, const std::string& editor_url) {
    const JsonValue wanted = member(body, "openWindow");
    if (wanted.is_boolean() && !wanted.get<bool>()) return false;
    try {
        return open_color_adjustment_window(editor_url);
    } catch (const std::exception& error) {
        logger().error(std::string("Failed to open color adjustment window: ") + typeid(error).name() + ": " +
                       error.what());
        return false;
    }
}

// Steps that may fail once an upload is written remove it again.
ColorAdjustmentSession create_session(ColorAdjustmentSessionStore& sessions, const JsonValue& body,
                                      const fs::path& source, bool uploaded) {
    try {
        const RequestedState state = read_request_state(body);
        return sessions.create(source, result_id_of(body, source), state.document);
    } catch (const InvalidValue& error) {
        if (uploaded) remove_file_quietly(source);
        throw InvalidValue(message_or(error.what(), MESSAGE_CREATE_FAILED));
    } catch (...) {
        if (uploaded) remove_file_quietly(source);
        throw;
    }
}

json open_session(const Request& req, ColorAdjustmentSessionStore& sessions) {
    const JsonValue body = open_body(req);
    std::optional<fs::path> source;
    const httplib::MultipartFormData* file = uploaded_file(req);
    if (file != nullptr)
        source = store_upload(*file);
    else
        source = detail::resolve_color_adjustment_source(member(body, "sourceUrl"), request_host(req));
    if (!source) throw InvalidValue(MESSAGE_NO_SOURCE);

    const ColorAdjustmentSession session = create_session(sessions, body, *source, file != nullptr);
    const std::string source_url = result_image_address(session.source_path.filename().string());
    const std::string editor_url =
        "http://" + req.get_header_value("Host") + EDITOR_PAGE +
        form_encoded({{"sessionId", session.session_id}, {"resultId", session.result_id}, {"sourceUrl", source_url}});
    const bool opened = open_window(body, editor_url);
    face_analyzer().preload();
    return {{"success", true},         {"sessionId", session.session_id}, {"resultId", session.result_id},
            {"sourceUrl", source_url}, {"editorUrl", editor_url},         {"windowOpened", opened}};
}

// ---- analysis ----

// The session's analysis record: {input, confidence, summary}.
struct BuiltAnalysis {
    FaceAnalysis analysis;
    JsonValue input;
    double confidence = 1;

    JsonValue record() const {
        JsonValue value = JsonValue::object();
        value["input"] = input;
        value["confidence"] = confidence;
        value["summary"] = analysis.to_summary();
        return value;
    }
};

JsonValue image_size(const Image& image) { return JsonValue::array({image.width(), image.height()}); }

double confidence_of(const JsonValue& value) { return detail::number_of(value).value_or(1.0); }

BuiltAnalysis from_input(const JsonValue& input, const JsonValue& confidence, const Image& image) {
    FaceAnalysis analysis = build_face_analysis(input, image_size(image), confidence);
    // A refused analysis keeps the confidence it was asked for, so rebuilding
    // it from the record gives the same refusal.
    const double kept = analysis.ready() ? analysis.confidence : confidence_of(confidence);
    return {std::move(analysis), input, kept};
}

BuiltAnalysis detected(const Image& image) {
    FaceAnalysis analysis = face_analyzer().analyze(image);
    JsonValue input;
    if (!analysis.landmarks.empty()) {
        input = JsonValue::array();
        for (const NormPoint& p : analysis.landmarks) input.push_back(JsonValue::array({p.x, p.y}));
    }
    const double confidence = analysis.confidence;
    return {std::move(analysis), std::move(input), confidence};
}

// From the stored record (its landmarks, or its unavailable verdict), else the detector.
BuiltAnalysis stored_analysis(const Image& image, const std::optional<JsonValue>& record) {
    if (record) {
        const JsonValue input = member(*record, "input");
        const double confidence = confidence_of(member(*record, "confidence"));
        if (!input.is_null()) return from_input(input, confidence, image);
        const JsonValue summary = member(*record, "summary");
        if (summary.is_object() && member(summary, "status") == "unavailable") {
            BuiltAnalysis built = from_input(nullptr, confidence, image);
            const JsonValue message = member(summary, "message");
            if (message.is_string() && !message.get<std::string>().empty()) {
                built.analysis.message = message.get<std::string>();
            }
            built.input = nullptr;
            return built;
        }
    }
    return detected(image);
}

json analyze(const std::string& id, const Request& req, ColorAdjustmentSessionStore& sessions) {
    const ColorAdjustmentSession session = sessions.get(id);
    const JsonValue body = lenient_body(req);
    const Image image = load_color_adjustment_image(session.source_path);
    const JsonValue landmarks = member(body, "landmarks");
    const BuiltAnalysis built =
        !landmarks.is_null()
            ? from_input(landmarks, body.contains("confidence") ? body["confidence"] : JsonValue(1.0), image)
            : stored_analysis(image, session.analysis);
    sessions.update_analysis(id, built.record());
    json mask = nullptr;
    if (built.analysis.ready()) {
        mask = color_adjustment_data_url(build_face_mask_preview(built.analysis, image_size(image)));
    }
    const JsonValue sensitivity = body.contains("sensitivity") ? body["sensitivity"] : JsonValue(0.5);
    const JsonValue metrics = calculate_balance_metrics(image, built.analysis, sensitivity);
    return {{"success", true},
            {"analysis", to_answer(built.analysis.to_summary())},
            {"metrics", to_answer(metrics)},
            {"maskPreviewDataUrl", mask},
            {"capabilities", to_answer(color_adjustment_capabilities(model_dir()))}};
}

// ---- preview ----

std::vector<BrushStroke> scaled_strokes(const std::vector<BrushStroke>& strokes, double scale) {
    std::vector<BrushStroke> scaled;
    scaled.reserve(strokes.size());
    for (const BrushStroke& stroke : strokes) {
        BrushStroke::Fields fields = stroke.fields();
        fields.size = std::max(0.01, stroke.size() * scale);
        scaled.emplace_back(fields);
    }
    return scaled;
}

// A session's preview-sized copy of its source, decoded once, and the
// analysis built at that size for the record it was built from.
struct PreviewProxy {
    explicit PreviewProxy(Image proxy_image) : image(std::move(proxy_image)) {}

    Image image;
    // Counts the session's previews: one that a newer preview overtook is abandoned.
    std::atomic<std::uint64_t> latest{0};
    double scale = 1;  // proxy width over source width

    Mutex analysis_mutex;
    std::string analysis_key GUARDED_BY(analysis_mutex);
    std::shared_ptr<const BuiltAnalysis> analysis GUARDED_BY(analysis_mutex);
};

// The proxies of the most recently previewed sessions. A slot is made under
// the lock and filled outside it (std::call_once), so one decode serves
// concurrent first previews and a slow decode blocks no other session.
// Thread safety: any thread.
class PreviewProxies {
public:
    // The caller who makes the proxy gets the decode's memory reservation in
    // memory, to hold until its request's other work is done too.
    std::shared_ptr<PreviewProxy> get(const std::string& session_id, const fs::path& source, std::pair<int, int> bounds,
                                      ImageMemoryBudget::Reservation& memory) {
        std::shared_ptr<Slot> slot = slot_for(session_id, source, bounds);
        std::call_once(slot->made, [&] { slot->proxy = make(session_id, source, bounds, memory); });
        return slot->proxy;
    }

    // The full-size decode of the session's source kept from its proxy, or null
    // (not kept, or the budget had no room): an apply renders from it instead of
    // decoding the file again.
    std::shared_ptr<const Image> kept_source(const std::string& session_id, const fs::path& source) {
        MutexLock lock(mutex_);
        for (const KeptSource& kept : kept_)
            if (kept.session_id == session_id && kept.source == source) return kept.image;
        return nullptr;
    }

    // The proxy and the kept source go with the last request still using them;
    // the heap is trimmed when nothing else runs.
    void forget(const std::string& session_id) {
        {
            MutexLock lock(mutex_);
            std::erase_if(slots_, [&](const auto& entry) { return entry.first == session_id; });
            std::erase_if(kept_, [&](const KeptSource& kept) { return kept.session_id == session_id; });
        }
        image_memory_budget().trim_if_idle();
    }

    // For a session the store ended by itself (eviction, expiry): its kept source goes now.
    void forget_kept_source(const fs::path& source) {
        {
            MutexLock lock(mutex_);
            if (std::erase_if(kept_, [&](const KeptSource& kept) { return kept.source == source; }) == 0) return;
        }
        image_memory_budget().trim_if_idle();
    }

private:
    // Each holds at most a 2400 x 2400 RGBA copy; sessions beyond these decode again.
    static constexpr std::size_t MAX_PROXIES = 12;
    // A full-size decode (up to 96 MB at 24 MP) is kept for the most recently previewed session only.
    static constexpr std::size_t MAX_KEPT_SOURCES = 1;

    // Its image is shared with applies still rendering from it; the budget's bytes go with the entry.
    struct KeptSource {
        std::string session_id;
        fs::path source;
        std::shared_ptr<const Image> image;
        ImageMemoryBudget::Reservation memory;
    };

    struct Slot {
        std::once_flag made;
        std::shared_ptr<PreviewProxy> proxy;
        fs::path source;
        std::pair<int, int> bounds;
    };

    std::shared_ptr<Slot> slot_for(const std::string& session_id, const fs::path& source, std::pair<int, int> bounds) {
        MutexLock lock(mutex_);
        auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& entry) {
            return entry.first == session_id && entry.second->source == source && entry.second->bounds == bounds;
        });
        std::shared_ptr<Slot> slot;
        if (found != slots_.end()) {
            slot = found->second;
            slots_.erase(found);
        } else {
            std::erase_if(slots_, [&](const auto& entry) { return entry.first == session_id; });
            slot = std::make_shared<Slot>();
            slot->source = source;
            slot->bounds = bounds;
        }
        slots_.emplace_front(session_id, slot);
        if (slots_.size() > MAX_PROXIES) slots_.pop_back();
        return slot;
    }

    std::shared_ptr<PreviewProxy> make(const std::string& session_id, const fs::path& source,
                                       std::pair<int, int> bounds, ImageMemoryBudget::Reservation& memory) {
        // The decoded source, libvips's copy of it and the resampling between.
        memory = image_memory_budget().reserve(3 * decoded_image_bytes(source));
        auto full = std::make_shared<const Image>(load_color_adjustment_image(source));
        auto proxy = std::make_shared<PreviewProxy>(fit_within(*full, bounds.first, bounds.second));
        proxy->scale = static_cast<double>(proxy->image.width()) / full->width();
        keep(session_id, source, std::move(full));
        return proxy;
    }

    // Keeps the decode when the budget has room for it now (a cache never waits).
    void keep(const std::string& session_id, const fs::path& source, std::shared_ptr<const Image> full) {
        const std::size_t bytes = static_cast<std::size_t>(full->width()) * full->height() * full->channels();
        ImageMemoryBudget::Reservation memory = image_memory_budget().try_reserve(bytes);
        if (memory.bytes() == 0) return;
        MutexLock lock(mutex_);
        std::erase_if(kept_, [&](const KeptSource& kept) { return kept.session_id == session_id; });
        kept_.push_front({session_id, source, std::move(full), std::move(memory)});
        if (kept_.size() > MAX_KEPT_SOURCES) kept_.pop_back();
    }

public:
    void forget_all() {
        MutexLock lock(mutex_);
        slots_.clear();
        kept_.clear();
    }

private:
    Mutex mutex_;
    std::list<std::pair<std::string, std::shared_ptr<Slot>>> slots_ GUARDED_BY(mutex_);  // most recent first
    std::list<KeptSource> kept_ GUARDED_BY(mutex_);                                      // most recent first
};

PreviewProxies& preview_proxies() {
    static PreviewProxies proxies;
    return proxies;
}

// The proxy's analysis for the session's record, built again only when the record changed.
std::shared_ptr<const BuiltAnalysis> proxy_analysis(PreviewProxy& proxy, const JsonValue& record) {
    const std::string key = record.dump();
    MutexLock lock(proxy.analysis_mutex);
    if (!proxy.analysis || proxy.analysis_key != key) {
        proxy.analysis = std::make_shared<const BuiltAnalysis>(stored_analysis(proxy.image, record));
        proxy.analysis_key = key;
    }
    return proxy.analysis;
}

json preview(const std::string& id, const Request& req, ColorAdjustmentSessionStore& sessions) {
    const ColorAdjustmentSession session = sessions.get(id);
    const JsonValue body = lenient_body(req);
    RequestedState state = read_request_state(body);
    sessions.update_edit_state(id, state.document);

    ImageMemoryBudget::Reservation memory;
    const std::shared_ptr<PreviewProxy> proxy =
        preview_proxies().get(id, session.source_path, preview_bounds(member(body, "previewSize")), memory);
    const Image& image = proxy->image;
    // A newer preview of the session makes this one's answer worthless: stop at the next step.
    const std::uint64_t ticket = ++proxy->latest;
    const auto abandon_if_overtaken = [&] {
        if (proxy->latest != ticket) throw Refused{409, MESSAGE_PREVIEW_SUPERSEDED};
    };
    if (proxy->scale != 1) {
        state.parsed.strokes = scaled_strokes(state.parsed.strokes, proxy->scale);
        state.parsed.neck_mask = scaled_strokes(state.parsed.neck_mask, proxy->scale);
    }
    std::shared_ptr<const BuiltAnalysis> built;
    if (session.analysis) built = proxy_analysis(*proxy, *session.analysis);
    abandon_if_overtaken();
    const Image rendered = render_color_adjustment_state(image, state.parsed, built ? &built->analysis : nullptr);
    abandon_if_overtaken();
    json metrics = nullptr;
    if (built) {
        metrics =
            to_answer(calculate_balance_metrics(image, built->analysis, state.parsed.balance_settings.sensitivity()));
    }
    const std::string url = rendered.has_alpha() ? color_adjustment_data_url(rendered, "PNG")
                                                 : color_adjustment_data_url(rendered, "JPEG", PREVIEW_JPEG_QUALITY);
    return {{"success", true},
            {"previewDataUrl", url},
            {"analysis", built ? to_answer(built->analysis.to_summary()) : json(nullptr)},
            {"metrics", metrics}};
}

// ---- apply ----

void remove_if_upload(const fs::path& source) {
    if (is_temporary_upload(source)) remove_file_quietly(source);
}

// Writes the render under a new name; the file goes again when anything fails.
fs::path write_edited_result(const Image& rendered, const fs::path& source) {
    const fs::path results = storage_paths().results_dir;
    const fs::path target = results / detail::edited_result_name(source);
    if (!is_within(target, results)) throw InvalidValue(MESSAGE_BAD_RESULT_PATH);
    try {
        const std::string bytes = encode_result_png(rendered);
        if (bytes.empty() || bytes.size() > MAX_RESULT_BYTES) throw InvalidValue(MESSAGE_RESULT_SIZE);
        write_file_atomic(target, bytes);
    } catch (...) {
        remove_file_quietly(target);
        throw;
    }
    return target;
}

json apply(const std::string& id, const Request& req, ColorAdjustmentSessionStore& sessions) {
    const ColorAdjustmentSession session = sessions.get(id);
    const RequestedState state = read_request_state(lenient_body(req));
    sessions.update_edit_state(id, state.document);

    // The source (unless its preview kept it, reserved already), its render, the
    // balance masks (a byte per pixel each) and the PNG.
    std::shared_ptr<const Image> source = preview_proxies().kept_source(id, session.source_path);
    const std::size_t decoded = decoded_image_bytes(session.source_path);
    const ImageMemoryBudget::Reservation memory =
        image_memory_budget().reserve((source ? 2 : 3) * decoded + 8 * decoded / 4);
    if (!source) source = std::make_shared<const Image>(load_color_adjustment_image(session.source_path));
    std::optional<BuiltAnalysis> built;
    if (render_uses_analysis(state.parsed)) built = stored_analysis(*source, session.analysis);
    const Image rendered = render_color_adjustment_state(*source, state.parsed, built ? &built->analysis : nullptr,
                                                         APPLY_PLUGIN_TIME_LIMIT);
    source.reset();  // before the reservation ends, so that the heap trim finds it gone
    const fs::path target = write_edited_result(rendered, session.source_path);
    const std::string name = target.filename().string();
    const std::string result_id = session.result_id.empty() ? target.stem().string() : session.result_id;
    sessions.remove(id);
    preview_proxies().forget(id);
    remove_if_upload(session.source_path);
    return {{"success", true},
            {"resultId", result_id},
            {"resultUrl", result_image_address(name)},
            {"downloadUrl", download_image_address(name)}};
}

// ---- read and delete ----

json read_session(const std::string& id, ColorAdjustmentSessionStore& sessions) {
    const JsonValue snapshot = sessions.snapshot(id);
    const fs::path source = sessions.source_path(id);
    const JsonValue record = snapshot["analysis"];
    const JsonValue summary = record.is_object() ? member(record, "summary") : JsonValue();
    return {{"success", true},
            {"sessionId", id},
            {"resultId", snapshot["resultId"].get<std::string>()},
            {"sourceUrl", result_image_address(source.filename().string())},
            {"editState", to_answer(snapshot["editState"])},
            {"analysis", to_answer(summary)},
            {"capabilities", to_answer(color_adjustment_capabilities(model_dir()))},
            {"canUndo", snapshot["canUndo"].get<bool>()},
            {"canRedo", snapshot["canRedo"].get<bool>()}};
}

json delete_session(const std::string& id, ColorAdjustmentSessionStore& sessions) {
    std::optional<fs::path> source;
    try {
        source = sessions.source_path(id);
    } catch (const SessionNotFound&) {
    }
    const bool deleted = sessions.remove(id);
    preview_proxies().forget(id);
    if (deleted && source) remove_if_upload(*source);
    return {{"success", true}, {"deleted", deleted}};
}

std::string text_of(const JsonValue& value) { return value.is_string() ? value.get<std::string>() : ""; }

bool is_https_without_user(const std::string& address) {
    static const std::regex pattern(R"(^https://([^/?#@]+)(?:[/?#].*)?$)", std::regex::icase);
    std::smatch match;
    if (!std::regex_match(address, match, pattern)) return false;
    const std::string host = match[1].str();
    return !host.empty() && host[0] != ':';
}

}  // namespace

bool is_temporary_upload(const fs::path& file) {
    static const std::regex pattern("color_adjustment_upload_[0-9a-f]{32}\\.(?:jpg|png|webp)");
    if (!std::regex_match(file.filename().string(), pattern)) return false;
    std::error_code error;
    return fs::equivalent(file.parent_path(), storage_paths().results_dir, error);
}

namespace detail {

std::string edited_result_name(const fs::path& source) {
    const std::string stem = source.stem().string();
    std::string safe;
    bool in_run = false;
    for (unsigned char c : stem) {
        const bool refused = c < 32 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string::npos;
        if (refused && !in_run) safe += '_';
        if (!refused) safe += static_cast<char>(c);
        in_run = refused;
    }
    const std::size_t first = safe.find_first_not_of(" .");
    safe = first == std::string::npos ? "" : safe.substr(first, safe.find_last_not_of(" .") - first + 1);
    // Cut at a character boundary: continuation bytes are 10xxxxxx.
    std::size_t characters = 0, at = 0;
    for (; at < safe.size(); ++at) {
        if ((static_cast<unsigned char>(safe[at]) & 0xC0) != 0x80 && characters++ == MAX_EDITED_STEM_CHARACTERS) break;
    }
    safe.resize(at);
    if (safe.empty()) safe = DEFAULT_OUTPUT_STEM;
    return safe + "_edited_" + random::uuid_hex().substr(0, EDITED_SUFFIX_HEX) + ".png";
}

std::optional<fs::path> resolve_color_adjustment_source(const JsonValue& value,
                                                        const std::optional<std::string>& request_host) {
    const std::string text(trim_white_space(text_of(value)));
    if (text.empty() || count_code_points(text) > MAX_SOURCE_TEXT) return std::nullopt;
    try {
        if (std::optional<fs::path> found = resolve_generated_file_from_url(text, request_host)) return found;
    } catch (const std::exception& error) {
        logger().debug(std::string("Color adjustment source lookup failed: ") + error.what());
    }
    if (!is_https_without_user(text)) return std::nullopt;
    const std::string cached = download_and_cache_image(text);
    if (cached.empty()) return std::nullopt;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(cached, error);
    if (error || !is_within(resolved, storage_paths().cache_dir) || !fs::is_regular_file(resolved, error)) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace detail

void forget_preview_proxies_for_tests() { preview_proxies().forget_all(); }

void remove_uploads_with_their_sessions(ColorAdjustmentSessionStore& sessions) {
    sessions.set_discard_hook([&sessions](const fs::path& source) {
        preview_proxies().forget_kept_source(source);
        if (is_temporary_upload(source) && !sessions.source_in_use(source)) remove_file_quietly(source);
    });
}

int clean_up_color_adjustment_sessions(ColorAdjustmentSessionStore& sessions) {
    sessions.purge_expired();
    const auto now = clock::now();
    int removed = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(storage_paths().results_dir, error)) {
        const fs::path file = entry.path();
        if (!entry.is_regular_file(error) || !is_temporary_upload(file) || sessions.source_in_use(file)) continue;
        const auto modified = fs::last_write_time(file, error);
        if (error) continue;
        const double age = std::chrono::duration<double>(now - std::chrono::file_clock::to_sys(modified)).count();
        if (age < sessions.ttl_seconds()) continue;
        remove_file_quietly(file);
        ++removed;
    }
    return removed;
}

ColorAdjustmentSessionStore& color_adjustment_sessions() {
    static ColorAdjustmentSessionStore& store = []() -> ColorAdjustmentSessionStore& {
        static ColorAdjustmentSessionStore created({storage_paths().results_dir, storage_paths().cache_dir});
        remove_uploads_with_their_sessions(created);
        return created;
    }();
    return store;
}

void register_color_adjustment_routes(HttpFrame& frame, ColorAdjustmentSessionStore& sessions) {
    frame.post("/api/color-adjustment/open", [&sessions](const Request& req, Response& res) {
        answer(res, {MESSAGE_CREATE_FAILED, nullptr}, [&] { return open_session(req, sessions); });
    });
    frame.get(SESSION_PATH, [&sessions](const Request& req, Response& res) {
        answer(res, {}, [&] { return read_session(req.matches[1], sessions); });
    });
    frame.del(SESSION_PATH, [&sessions](const Request& req, Response& res) {
        answer(res, {}, [&] { return delete_session(req.matches[1], sessions); });
    });
    frame.post(std::string(SESSION_PATH) + "/analyze", [&sessions](const Request& req, Response& res) {
        answer(res, {MESSAGE_ANALYSIS_FAILED, "Color adjustment analysis failed"},
               [&] { return analyze(req.matches[1], req, sessions); });
    });
    frame.post(std::string(SESSION_PATH) + "/preview", [&sessions](const Request& req, Response& res) {
        answer(res, {MESSAGE_PREVIEW_FAILED, "Color adjustment preview failed"},
               [&] { return preview(req.matches[1], req, sessions); });
    });
    frame.post(std::string(SESSION_PATH) + "/apply", [&sessions](const Request& req, Response& res) {
        answer(res, {MESSAGE_APPLY_FAILED, "Color adjustment apply failed"},
               [&] { return apply(req.matches[1], req, sessions); });
    });
}

void register_color_adjustment_service(HttpFrame& frame) {
    ColorAdjustmentSessionStore& sessions = color_adjustment_sessions();
    register_color_adjustment_routes(frame, sessions);
    static std::once_flag registered;
    std::call_once(registered, [&sessions] {
        register_cleanup_pass("color adjustment sessions",
                              [&sessions] { clean_up_color_adjustment_sessions(sessions); });
    });
}

}  // namespace fotaro

#include "color_adjustment/face_analysis.h"

#include "color_adjustment/mask_ops.h"
#include "core/atomic_file.h"  // read_file_bytes
#include "core/errors.h"
#include "core/image_check.h"  // MAX_IMAGE_PIXELS
#include "core/parallel_ranges.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const char* const BAD_SIZE = "图像尺寸非法，无法建立脸部蒙版";
const char* const NO_CONFIDENCE = "人脸检测置信度不可用";
const char* const NOT_ONE_FACE = "检测到多人脸或没有唯一人脸";
const char* const UNKNOWN_FORMAT = "关键点格式无法识别";
const char* const LIST_OF_FACES = "检测到多人脸，当前只接受一张脸";
const char* const BAD_POINT = "关键点不完整或坐标无效";
const char* const OCCLUDED = "检测结果标记为遮挡，无法安全采样";
const char* const POSE_TOO_LARGE = "脸部姿态偏转过大，无法建立可靠中线";
const char* const NO_POINTS = "未检测到人脸关键点";
const char* const ROLES_MISSING = "人脸关键点覆盖不足，无法建立可靠脸部区域";
const char* const NO_BOUNDS = "脸部轮廓覆盖不足，无法安全生成脸部蒙版";
const char* const NO_REGIONS = "脸部采样区域不足，无法计算左右平衡";
const char* const NOT_RGB = "输入图像必须为 RGB 或 RGBA";
const char* const MODEL_MISSING = "本地人脸模型缺失，已降级为不可用";
const char* const MODEL_UNREADABLE = "本地人脸模型读取失败，已降级: ";
const char* const MODEL_FAILED = "本地人脸模型运行失败，已降级: ";
const char* const NO_FACE = "未检测到人脸";

constexpr double MAX_POSE_DEGREES = 35;
// Sequence input needs more points than this: the highest index used is 454.
constexpr std::size_t MIN_SEQUENCE_POINTS = 455;

enum Role { NOSE_BRIDGE, NOSE_TIP, CHIN, LEFT_EYE, RIGHT_EYE, LEFT_BROW, RIGHT_BROW, UPPER_LIP, LOWER_LIP, ROLES };

// Face-mesh indices of the roles, in Role order.
constexpr std::array<std::size_t, ROLES> ROLE_INDICES = {6, 1, 152, 33, 263, 70, 300, 13, 14};
// Names accepted for each role in named input, first present wins.
const std::array<std::array<const char*, 3>, ROLES> ROLE_ALIASES = {{
    {"nose_bridge", "nose_root", "nose_center"},
    {"nose_tip", "nose", "tip_of_nose"},
    {"chin", "jaw_bottom", "face_bottom"},
    {"left_eye", "eye_left", "left_eye_center"},
    {"right_eye", "eye_right", "right_eye_center"},
    {"left_brow", "eyebrow_left", "left_eyebrow"},
    {"right_brow", "eyebrow_right", "right_eyebrow"},
    {"upper_lip", "lip_upper", "mouth_upper"},
    {"lower_lip", "lip_lower", "mouth_lower"},
}};
// The face oval from the forehead top round to 109, face-mesh topology.
constexpr std::array<std::size_t, 36> FACE_OVAL_INDICES = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288,
                                                           397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136,
                                                           172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};
const char* const METADATA_KEYS[] = {"yaw", "pose", "roll", "pitch", "occluded", "face_count", "is_occluded"};

double round_half_even(double value) { return std::nearbyint(value); }

using detail::number_of;

std::optional<double> coordinate_of(const JsonValue& value) {
    const std::optional<double> number = number_of(value);
    if (!number || !std::isfinite(*number) || *number < 0 || *number > 1) return std::nullopt;
    return number;
}

// {"x": .., "y": ..} or [x, y, ...] with both coordinates finite in 0 ... 1.
std::optional<NormPoint> point_of(const JsonValue& value) {
    const JsonValue* x = nullptr;
    const JsonValue* y = nullptr;
    if (value.is_object() && value.contains("x") && value.contains("y")) {
        x = &value["x"], y = &value["y"];
    } else if (value.is_array() && value.size() >= 2) {
        x = &value[0], y = &value[1];
    } else {
        return std::nullopt;
    }
    const auto cx = coordinate_of(*x), cy = coordinate_of(*y);
    if (!cx || !cy) return std::nullopt;
    return NormPoint{*cx, *cy};
}

// "Left-Eye " becomes "left_eye".
std::string normalise_key(const std::string& key) {
    const auto first = key.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    std::string name = key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
    for (char& c : name) {
        if (c == '-' || std::isspace(static_cast<unsigned char>(c))) c = '_';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// The landmark input as read.
struct Landmarks {
    bool named = false;
    std::vector<NormPoint> points;
    std::vector<std::string> names;  // named input: the key of each point
    const JsonValue* metadata = nullptr;
    std::string error;  // why reading failed; empty when it did not

    const NormPoint* named_point(const std::string& name) const {
        const auto at = std::find(names.begin(), names.end(), name);
        return at == names.end() ? nullptr : &points[static_cast<std::size_t>(at - names.begin())];
    }
};

void read_sequence(const JsonValue& value, Landmarks& out) {
    if (!value.empty() && value[0].is_array() && !value[0].empty() && point_of(value[0][0])) {
        out.error = LIST_OF_FACES;
        return;
    }
    for (const JsonValue& item : value) {
        const std::optional<NormPoint> point = point_of(item);
        if (!point) {
            out.error = BAD_POINT;
            out.points.clear();
            return;
        }
        out.points.push_back(*point);
    }
}

void read_named(const JsonValue& value, Landmarks& out) {
    out.named = true;
    for (const auto& [key, item] : value.items()) {
        const std::optional<NormPoint> point = point_of(item);
        if (!point) continue;
        const std::string name = normalise_key(key);
        const auto at = std::find(out.names.begin(), out.names.end(), name);
        if (at != out.names.end()) {
            out.points[static_cast<std::size_t>(at - out.names.begin())] = *point;
        } else {
            out.names.push_back(name);
            out.points.push_back(*point);
        }
    }
}

void read_face(const JsonValue& value, Landmarks& out) {
    if (value.is_array()) {
        read_sequence(value, out);
    } else if (value.is_object()) {
        read_named(value, out);
    } else {
        out.error = UNKNOWN_FORMAT;
    }
}

Landmarks read_landmarks(const JsonValue& input) {
    Landmarks out;
    if (!input.is_object()) {
        read_face(input, out);
        return out;
    }
    out.metadata = &input;
    if (input.contains("faces")) {
        const JsonValue& faces = input["faces"];
        if (!faces.is_array()) {
            out.error = UNKNOWN_FORMAT;
        } else if (faces.size() != 1) {
            out.error = NOT_ONE_FACE;
        } else {
            read_face(faces[0], out);
        }
    } else if (input.contains("landmarks")) {
        read_face(input["landmarks"], out);
    } else {
        read_named(input, out);
    }
    return out;
}

bool truthy(const JsonValue& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return !value.empty();  // string, array, object
}

// The magnitude a pose value stands for: its own, or for an object the largest
// among its numeric values.
double pose_magnitude(const JsonValue& value) {
    if (value.is_object()) {
        double largest = 0;
        for (const JsonValue& item : value) {
            if (const auto number = number_of(item)) largest = std::max(largest, std::fabs(*number));
        }
        return largest;
    }
    const auto number = number_of(value);
    return number ? std::fabs(*number) : 0;
}

// The first metadata problem, or nullptr.
const char* metadata_problem(const JsonValue* metadata) {
    if (metadata == nullptr) return nullptr;
    for (const char* key : {"occluded", "is_occluded"}) {
        if (metadata->contains(key) && truthy((*metadata)[key])) return OCCLUDED;
    }
    if (metadata->contains("face_count")) {
        const JsonValue& count = (*metadata)["face_count"];
        if (!count.is_null() && !(count.is_number() && count.get<double>() == 1)) return NOT_ONE_FACE;
    }
    for (const char* key : {"pose", "yaw", "pitch", "roll"}) {
        if (metadata->contains(key) && pose_magnitude((*metadata)[key]) > MAX_POSE_DEGREES) return POSE_TOO_LARGE;
    }
    return nullptr;
}

struct Extent {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    void add(const NormPoint& p) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
};

Extent extent_of(const std::vector<NormPoint>& points) {
    Extent extent;
    for (const NormPoint& p : points) extent.add(p);
    return extent;
}

// The nine role points and the face contour, when the points establish them.
struct Geometry {
    std::array<NormPoint, ROLES> roles;
    std::vector<NormPoint> contour;
};

std::optional<Geometry> establish_roles(const Landmarks& in) {
    if (in.points.size() < 5) return std::nullopt;
    const Extent extent = extent_of(in.points);
    if (extent.width() < 0.12 || extent.height() < 0.15) return std::nullopt;
    Geometry g;
    if (!in.named) {
        if (in.points.size() < MIN_SEQUENCE_POINTS) return std::nullopt;
        for (int r = 0; r < ROLES; ++r)
            g.roles[static_cast<std::size_t>(r)] = in.points[ROLE_INDICES[static_cast<std::size_t>(r)]];
        for (std::size_t index : FACE_OVAL_INDICES) g.contour.push_back(in.points[index]);
        return g;
    }
    for (std::size_t i = 0; i < in.names.size(); ++i) {
        if (in.names[i].rfind("face_", 0) == 0 && in.names[i] != "face_bottom") g.contour.push_back(in.points[i]);
    }
    if (g.contour.size() < 3) return std::nullopt;
    for (std::size_t r = 0; r < ROLES; ++r) {
        const NormPoint* found = nullptr;
        for (const char* alias : ROLE_ALIASES[r]) {
            if ((found = in.named_point(alias)) != nullptr) break;
        }
        if (found == nullptr) return std::nullopt;
        g.roles[r] = *found;
    }
    return g;
}

bool pose_is_too_large(const std::vector<NormPoint>& points, const Geometry& g) {
    const Extent face = extent_of(points);
    const NormPoint& left = g.roles[LEFT_EYE];
    const NormPoint& right = g.roles[RIGHT_EYE];
    const double eye_span = std::fabs(right.x - left.x);
    if (eye_span <= std::max(0.01, 0.12 * face.width())) return true;
    const double nose_offset = std::fabs(g.roles[NOSE_TIP].x - (left.x + right.x) / 2) / eye_span;
    if (nose_offset > 0.55) return true;
    const double eye_tilt = std::fabs(left.y - right.y) / std::max(face.height(), 0.01);
    return eye_tilt > 0.35;
}

std::optional<Extent> face_bounds(const Geometry& g) {
    if (g.contour.size() < 3) return std::nullopt;
    Extent bounds;
    double contour_bottom = -1e300;
    for (const NormPoint& p : g.contour) bounds.add(p), contour_bottom = std::max(contour_bottom, p.y);
    for (const NormPoint& p : g.roles) bounds.add(p);
    bounds.y1 = std::min(1.0, std::max(g.roles[CHIN].y, contour_bottom));
    if (bounds.y1 - bounds.y0 < 0.15) return std::nullopt;
    return bounds;
}

// Fills the ellipse inscribed in the pixel box (left, top, right, bottom), both
// ends included, with 255.
void fill_ellipse(Image& mask, double left, double top, double right, double bottom) {
    const double cx = (left + right) / 2, cy = (top + bottom) / 2;
    const double rx = (right - left) / 2 + 0.5, ry = (bottom - top) / 2 + 0.5;
    if (rx <= 0 || ry <= 0) return;
    const int y_begin = std::max(0, static_cast<int>(std::ceil(cy - ry)));
    const int y_end = std::min(mask.height() - 1, static_cast<int>(std::floor(cy + ry)));
    for (int y = y_begin; y <= y_end; ++y) {
        const double dy = (y - cy) / ry;
        const double half = rx * std::sqrt(std::max(0.0, 1 - dy * dy));
        const int x_begin = std::max(0, static_cast<int>(std::ceil(cx - half)));
        const int x_end = std::min(mask.width() - 1, static_cast<int>(std::floor(cx + half)));
        for (int x = x_begin; x <= x_end; ++x) *mask.pixel(x, y) = 255;
    }
}

FaceAnalysis unavailable(const std::string& message, double confidence = 0, std::vector<NormPoint> points = {}) {
    FaceAnalysis analysis;
    analysis.status = "unavailable";
    analysis.confidence = std::isfinite(confidence) ? std::clamp(confidence, 0.0, 1.0) : 0.0;
    analysis.landmarks = std::move(points);
    analysis.message = message;
    return analysis;
}

// Steps 3 onwards, after the size and confidence were checked.
FaceAnalysis analyse(Landmarks in, int width, int height, double confidence) {
    if (!in.error.empty()) return unavailable(in.error, confidence, std::move(in.points));
    if (const char* problem = metadata_problem(in.metadata))
        return unavailable(problem, confidence, std::move(in.points));
    if (in.points.empty()) return unavailable(NO_POINTS);
    const std::optional<Geometry> geometry = establish_roles(in);
    if (!geometry) return unavailable(ROLES_MISSING, confidence, std::move(in.points));
    if (pose_is_too_large(in.points, *geometry)) return unavailable(POSE_TOO_LARGE, confidence, std::move(in.points));
    const std::optional<Extent> bounds = face_bounds(*geometry);
    if (!bounds) return unavailable(NO_BOUNDS, confidence, std::move(in.points));

    const auto& roles = geometry->roles;
    const double x0 = bounds->x0, y0 = bounds->y0, x1 = bounds->x1, y1 = bounds->y1;
    const double fw = x1 - x0, fh = y1 - y0;
    const double centre = (roles[NOSE_BRIDGE].x + roles[CHIN].x) / 2;
    FaceAnalysis analysis;
    for (const double fraction : {0.47, 0.55, 0.61}) {
        const double top = y0 + fh * fraction;
        const double bottom = std::min(y1, top + 0.055 * fh);
        const RegionBox left = {x0 + 0.16 * fw, top, centre - 0.07 * fw, bottom};
        const RegionBox right = {centre + 0.07 * fw, top, x1 - 0.16 * fw, bottom};
        if (left[2] > left[0] && right[2] > right[0] && bottom > top) {
            analysis.left_regions.push_back(left);
            analysis.right_regions.push_back(right);
        }
    }
    if (analysis.left_regions.empty()) return unavailable(NO_REGIONS, confidence, std::move(in.points));

    const double W = width, H = height;
    Image face(width, height, 1);
    fill_ellipse(face, round_half_even(x0 * W), round_half_even(y0 * H), round_half_even(x1 * W),
                 round_half_even(y1 * H));
    analysis.face_mask = gaussian_blur_mask(face, std::max(1.0, 0.018 * std::min(W, H)));

    // The features kept out of sampling and correction. The eye and brow role
    // points are their outer ends (the corner by the temple): each ellipse
    // reaches from there past the inner end, which lies most of the way to the
    // nose bridge.
    Image features(width, height, 1);
    auto feature = [&](NormPoint at, double rx, double ry) {
        const double cx = at.x * W, cy = at.y * H;
        fill_ellipse(features, round_half_even(cx - rx), round_half_even(cy - ry), round_half_even(cx + rx),
                     round_half_even(cy + ry));
    };
    const NormPoint bridge = roles[NOSE_BRIDGE];
    auto toward_bridge = [&](NormPoint outer, double fraction, double lift) {
        return NormPoint{outer.x + fraction * (bridge.x - outer.x), outer.y - lift * fh};
    };
    for (Role eye : {LEFT_EYE, RIGHT_EYE}) {
        const double reach = std::fabs(bridge.x - roles[eye].x) * W;
        feature(toward_bridge(roles[eye], 0.38, 0), std::max(3.0, 0.42 * reach + 0.03 * fw * W),
                std::max(2.0, 0.05 * fh * H));
    }
    for (Role brow : {LEFT_BROW, RIGHT_BROW}) {
        const double reach = std::fabs(bridge.x - roles[brow].x) * W;
        feature(toward_bridge(roles[brow], 0.42, 0.01), std::max(4.0, 0.45 * reach + 0.03 * fw * W),
                std::max(2.0, 0.045 * fh * H));
    }
    const NormPoint mouth = {(roles[UPPER_LIP].x + roles[LOWER_LIP].x) / 2,
                             (roles[UPPER_LIP].y + roles[LOWER_LIP].y) / 2};
    feature(mouth, std::max(5.0, 0.2 * fw * W), std::max(3.0, 0.075 * fh * H));
    analysis.protected_mask = std::move(features);

    analysis.status = "ready";
    analysis.confidence = confidence;
    analysis.landmarks = std::move(in.points);
    analysis.midline = {roles[NOSE_BRIDGE].x, roles[NOSE_BRIDGE].y, roles[CHIN].x, roles[CHIN].y};
    return analysis;
}

bool size_is_valid(long long width, long long height) {
    return width > 1 && height > 1 &&
           static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) <= MAX_IMAGE_PIXELS;
}

// [width, height] as two integers (not booleans), each above 1, within
// MAX_IMAGE_PIXELS.
std::optional<std::pair<int, int>> image_size_of(const JsonValue& size) {
    if (!size.is_array() || size.size() != 2 || !size[0].is_number_integer() || !size[1].is_number_integer()) {
        return std::nullopt;
    }
    if (size[0].is_number_unsigned() && size[0].get<std::uint64_t>() > MAX_IMAGE_PIXELS) return std::nullopt;
    if (size[1].is_number_unsigned() && size[1].get<std::uint64_t>() > MAX_IMAGE_PIXELS) return std::nullopt;
    const long long width = size[0].get<long long>(), height = size[1].get<long long>();
    if (!size_is_valid(width, height)) return std::nullopt;
    return std::pair{static_cast<int>(width), static_cast<int>(height)};
}

std::optional<double> confidence_of(const JsonValue& value) {
    const std::optional<double> number = number_of(value);
    if (!number || !std::isfinite(*number) || *number <= 0 || *number > 1) return std::nullopt;
    return number;
}

}  // namespace

JsonValue FaceAnalysis::to_summary(std::optional<bool> degraded) const {
    JsonValue summary = JsonValue::object();
    summary["status"] = status;
    summary["confidence"] = confidence;
    summary["landmarks_count"] = landmarks.size();
    summary["midline"] = JsonValue::array();
    for (double value : midline) summary["midline"].push_back(value);
    summary["left_region_count"] = left_regions.size();
    summary["right_region_count"] = right_regions.size();
    summary["message"] = message;
    summary["degraded"] = degraded.value_or(!ready());
    return summary;
}

FaceAnalysis build_face_analysis(const JsonValue& landmarks, const JsonValue& image_size, const JsonValue& confidence) {
    const auto size = image_size_of(image_size);
    if (!size) return unavailable(BAD_SIZE);
    const auto score = confidence_of(confidence);
    if (!score) return unavailable(NO_CONFIDENCE);
    return analyse(read_landmarks(landmarks), size->first, size->second, *score);
}

FaceAnalysis build_face_analysis(const std::vector<NormPoint>& landmarks, int width, int height, double confidence) {
    if (!size_is_valid(width, height)) return unavailable(BAD_SIZE);
    if (!std::isfinite(confidence) || confidence <= 0 || confidence > 1) return unavailable(NO_CONFIDENCE);
    Landmarks in;
    for (const NormPoint& p : landmarks) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1) {
            in.error = BAD_POINT;
            break;
        }
        in.points.push_back(p);
    }
    if (!in.error.empty()) in.points.clear();
    return analyse(std::move(in), width, height, confidence);
}

Image build_face_mask_preview(const FaceAnalysis& analysis, const JsonValue& image_size) {
    if (!analysis.ready()) throw InvalidValue("ready face analysis is required");
    const auto size = image_size_of(image_size);
    if (!size) throw InvalidValue("image size is invalid");
    if (!analysis.face_mask || !analysis.protected_mask) throw InvalidValue("face analysis masks are unavailable");
    const auto [width, height] = *size;
    for (const Image* mask : {&*analysis.face_mask, &*analysis.protected_mask}) {
        if (mask->width() != width || mask->height() != height || mask->channels() != 1) {
            throw InvalidValue("face analysis mask size does not match image");
        }
    }
    if (analysis.midline.size() != 4) throw InvalidValue("face analysis midline is unavailable");
    for (double value : analysis.midline) {
        if (!std::isfinite(value)) throw InvalidValue("face analysis midline is invalid");
    }

    // "Over" compositing of two flat colour layers on transparent black.
    constexpr double FACE[3] = {64, 144, 255};
    constexpr double FEATURES[3] = {255, 176, 64};
    Image preview(width, height, 4);
    const std::uint8_t* face = analysis.face_mask->data();
    const std::uint8_t* features = analysis.protected_mask->data();
    parallel_ranges(preview.pixel_count(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double below = round_half_even(0.22 * face[i]) / 255;
            const double above = round_half_even(0.34 * features[i]) / 255;
            const double alpha = above + below * (1 - above);
            std::uint8_t* out = preview.data() + i * 4;
            if (alpha <= 0) continue;
            for (int c = 0; c < 3; ++c) {
                out[c] = static_cast<std::uint8_t>(
                    round_half_even((FEATURES[c] * above + FACE[c] * below * (1 - above)) / alpha));
            }
            out[3] = static_cast<std::uint8_t>(round_half_even(alpha * 255));
        }
    });
    return preview;
}

MediaPipeFaceAnalyzer::MediaPipeFaceAnalyzer(fs::path model_dir) : model_dir_(std::move(model_dir)) {}

void MediaPipeFaceAnalyzer::preload() const { models(); }

std::shared_future<MediaPipeFaceAnalyzer::Models> MediaPipeFaceAnalyzer::models() const {
    std::lock_guard lock(mutex_);
    if (!loading_.valid()) {
        loading_ = std::async(std::launch::async, [dir = model_dir_] {
                       auto read = [&](const char* name) {
                           const fs::path path = dir / name;
                           if (fs::file_size(path) > tflite::MAX_MODEL_BYTES) {
                               throw std::runtime_error(path.string() + " is larger than the model limit");
                           }
                           return read_file_bytes(path);
                       };
                       const std::string detector = read(FACE_DETECTOR_MODEL);
                       const std::string mesh = read(FACE_MESH_MODEL);
                       return std::make_shared<const FaceMeshModels>(detector, mesh);
                   }).share();
    }
    return loading_;
}

FoundFace MediaPipeFaceAnalyzer::find_face(const Image& image) const {
    FoundFace found;
    if (image.channels() != 3 && image.channels() != 4) return found.problem = NOT_RGB, found;
    std::error_code error;
    if (!fs::is_regular_file(model_dir_ / FACE_DETECTOR_MODEL, error) ||
        !fs::is_regular_file(model_dir_ / FACE_MESH_MODEL, error)) {
        return found.problem = MODEL_MISSING, found;
    }
    const std::shared_future<Models> loading = models();
    Models loaded;
    try {
        loaded = loading.get();
    } catch (const std::exception& failure) {
        // Tried again by the next call: the files may be replaced meanwhile.
        {
            std::lock_guard lock(mutex_);
            loading_ = {};
        }
        const bool unreadable = dynamic_cast<const tflite::ModelError*>(&failure) == nullptr;
        found.problem = std::string(unreadable ? MODEL_UNREADABLE : MODEL_FAILED) + failure.what();
        return found;
    }
    try {
        std::optional<Image> converted;
        if (image.channels() == 4) converted = to_rgb(image);
        const Image& rgb = converted ? *converted : image;
        const std::vector<FaceBox> faces = loaded->detect(rgb);  // widest first
        found.faces_found = faces.size();
        if (faces.empty()) return found.problem = NO_FACE, found;
        const double widest = faces.front().x1 - faces.front().x0;
        for (std::size_t k = 1; k < faces.size(); ++k) {
            if (faces[k].x1 - faces[k].x0 >= BYSTANDER_FACE_WIDTH * widest) return found.problem = NOT_ONE_FACE, found;
        }
        found.ignored_faces = faces.size() - 1;
        FaceMesh mesh = loaded->mesh(rgb, faces.front());
        if (mesh.presence < MIN_FACE_SCORE) return found.problem = NO_FACE, found;
        found.landmarks = std::move(mesh.points);
        found.confidence = mesh.presence;
    } catch (const std::exception& failure) {
        found.problem = std::string(MODEL_FAILED) + failure.what();
    }
    return found;
}

FaceAnalysis MediaPipeFaceAnalyzer::analyze(const Image& image) const {
    const FoundFace found = find_face(image);
    if (!found.problem.empty()) return unavailable(found.problem);
    return build_face_analysis(found.landmarks, image.width(), image.height(), found.confidence);
}

namespace detail {

// A number, or text holding one; booleans and anything else are not.
std::optional<double> number_of(const JsonValue& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    double number = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    if (*begin == '+') ++begin;
    const auto [at, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || at != end) return std::nullopt;
    return number;
}

}  // namespace detail
}  // namespace fotaro

// Face analysis on supplied landmark points: the accepted input forms, each
// step's message and what it keeps, masks, regions, summary and mask preview.
#include "color_adjustment/face_analysis.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fotaro {
namespace {

// The tests compare these texts word for word with the analysis's message, so a change of wording
// has to be made on both sides.
const char* const BAD_SIZE = "图像尺寸非法，无法建立脸部蒙版";
const char* const NO_CONFIDENCE = "人脸检测置信度不可用";
const char* const NOT_ONE_FACE = "检测到多人脸或没有唯一人脸";
const char* const UNKNOWN_FORMAT = "关键点格式无法识别";
const char* const LIST_OF_FACES = "检测到多人脸，当前只接受一张脸";
const char* const BAD_POINT = "关键点不完整或坐标无效";
const char* const OCCLUDED = "检测结果标记为遮挡，无法安全采样";
// Shared by two kinds of failure: yaw, pitch or roll metadata beyond the limit, and eye or nose
// positions that imply a turned or tilted face.
const char* const POSE = "脸部姿态偏转过大，无法建立可靠中线";
const char* const NO_POINTS = "未检测到人脸关键点";
// Shared by several causes: too few points, a small bounding box, too few contour points, or a
// missing role. A case expecting it should therefore break just one of them.
const char* const COVERAGE = "人脸关键点覆盖不足，无法建立可靠脸部区域";
const char* const NO_BOUNDS = "脸部轮廓覆盖不足，无法安全生成脸部蒙版";
const char* const NO_REGIONS = "脸部采样区域不足，无法计算左右平衡";

// Mesh indices of the face outline in order round the face, which mesh_face relies on to place
// neighbours 10 degrees apart. Entry 0 (index 10) is the top and entry 18 (index 152) the chin;
// reordering the list would scramble the contour.
const int OVAL[36] = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377,
                      152, 148, 176, 149, 150, 136, 172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};

// An upright face in the face-mesh topology: the oval on an ellipse round
// (0.5, 0.5), the nine role points in place, every other point at the centre.
JsonValue mesh_face(std::size_t count = 468) {
    // The full mesh is built whatever count is, and cut only at the end. Points left at the centre
    // are valid coordinates inside the oval, so they add to the number of points without widening
    // the bounds.
    std::vector<std::pair<double, double>> points(468, {0.5, 0.5});
    for (int k = 0; k < 36; ++k) {
        // Since y grows downwards, -90 degrees is the top and the sweep runs towards the image
        // right. For example, k = 9 gives angle 0 and x = 0.7, k = 18 gives y = 0.78, and k = 27
        // gives x = 0.3.
        const double angle = (-90 + 10 * k) * M_PI / 180;
        points[static_cast<std::size_t>(OVAL[k])] = {0.5 + 0.2 * std::cos(angle), 0.5 + 0.28 * std::sin(angle)};
    }
    const std::pair<int, std::pair<double, double>> roles[] = {
        {6, {0.5, 0.42}},   {1, {0.5, 0.52}},    {152, {0.5, 0.78}}, {33, {0.42, 0.42}}, {263, {0.58, 0.42}},
        {70, {0.41, 0.37}}, {300, {0.59, 0.37}}, {13, {0.5, 0.6}},   {14, {0.5, 0.63}}};
    // Written after the oval because index 152 belongs to both. The chin then holds the literal
    // 0.78, which the exact midline comparison needs, rather than a value computed through sin.
    for (const auto& [index, at] : roles) points[static_cast<std::size_t>(index)] = at;
    JsonValue face = JsonValue::array();
    // Keeps indices 0 to count - 1. The highest outline index is 454, so 455 points is the
    // shortest prefix that holds the whole oval, while 454 points lose one contour point.
    for (std::size_t i = 0; i < count; ++i) face.push_back({points[i].first, points[i].second});
    return face;
}

// Named points: the nine roles and three contour points.
JsonValue named_face() {
    // Gives the same bounds as the mesh oval, x 0.3 to 0.7 and y 0.22 to 0.78, with the chin as
    // the lowest point. Both forms can therefore share expected values. Key order matters too: a
    // test reads the chin as the third landmark.
    return JsonValue{{"nose_bridge", {0.5, 0.42}}, {"nose_tip", {0.5, 0.52}},   {"chin", {0.5, 0.78}},
                     {"left_eye", {0.42, 0.42}},   {"right_eye", {0.58, 0.42}}, {"left_brow", {0.41, 0.37}},
                     {"right_brow", {0.59, 0.37}}, {"upper_lip", {0.5, 0.6}},   {"lower_lip", {0.5, 0.63}},
                     {"face_left", {0.3, 0.5}},    {"face_right", {0.7, 0.5}},  {"face_top", {0.5, 0.22}}};
}

// Takes the object by value, so the caller's face stays unchanged and calls can be nested to set
// several keys. A new key goes after the existing ones, an existing one is overwritten in place.
JsonValue with(JsonValue value, const std::string& key, JsonValue item) {
    value[key] = std::move(item);
    return value;
}
JsonValue without(JsonValue value, const std::string& key) {
    value.erase(key);
    return value;
}
// The index must lie within the face: the cases use 5 and 100, which are neither role nor outline
// points, so a failure shows that the other points are validated as well.
JsonValue with_point(JsonValue face, std::size_t index, JsonValue point) {
    face[index] = std::move(point);
    return face;
}

// Width 200 and height 240 differ on purpose: swapped sides show up in the mask size checks, and x
// 0.3 falls on column 60.
const JsonValue SIZE = {200, 240};

TEST(FaceAnalysis, AcceptedFormsAreReady) {
    JsonValue objects = JsonValue::array();
    for (const JsonValue& p : mesh_face()) objects.push_back({{"x", p[0]}, {"y", p[1]}});
    JsonValue with_depth = JsonValue::array();
    // The depth of -0.25 lies outside 0 to 1, so the case also shows that the range check on x and
    // y does not extend to a third value.
    for (const JsonValue& p : mesh_face()) with_depth.push_back({p[0], p[1], -0.25});
    JsonValue as_text = mesh_face();
    // Point 0 already sits at (0.5, 0.5), so only the type changes: coordinates may be numeric
    // text, with blanks around the number.
    as_text[0] = {"0.5", " 0.5 "};
    JsonValue aliases = JsonValue::object();
    // Each pair is a standard key and another spelling of it. Together they vary case, surrounding
    // blanks, word order and the separator (blank, hyphen or underscore), all of which must
    // resolve to the same point.
    const char* const alias_names[][2] = {
        {"nose_bridge", " Nose-Root "},  {"nose_tip", "Tip Of Nose"},       {"chin", "JAW_BOTTOM"},
        {"left_eye", "eye-left"},        {"right_eye", "Right Eye Center"}, {"left_brow", "eyebrow_left"},
        {"right_brow", "Right-Eyebrow"}, {"upper_lip", "lip upper"},        {"lower_lip", "mouth-lower"},
        {"face_left", "Face-Left"},      {"face_right", "face right"},      {"face_top", "FACE_TOP"}};
    for (const auto& [name, alias] : alias_names) aliases[alias] = named_face()[name];
    // Neither text nor a bare number is a point. Both entries must be skipped without a bad-point
    // failure and without being counted, which is why this case still expects 12 landmarks.
    aliases["label"] = "not a point";
    aliases["score"] = 0.9;

    // The metadata cases sit on the edge of the pose limit: yaw 35 and roll 35 pass here, while
    // roll -36 fails in the next test, so the sign is ignored and 35 itself is allowed. A null
    // face_count counts as not given.
    const struct {
        const char* name;
        JsonValue landmarks;
        std::size_t count;
    } cases[] = {
        {"sequence of pairs", mesh_face(), 468},
        {"455 points are enough", mesh_face(455), 455},
        {"sequence of x/y objects", objects, 468},
        {"pairs with depth", with_depth, 468},
        {"numeric text", as_text, 468},
        {"object with landmarks", JsonValue{{"landmarks", mesh_face()}}, 468},
        {"object with one face", JsonValue{{"faces", JsonValue::array({mesh_face()})}}, 468},
        {"named points", named_face(), 12},
        {"named points under faces", JsonValue{{"faces", JsonValue::array({named_face()})}}, 12},
        {"aliases, loose keys and values that are not points", aliases, 12},
        {"metadata within limits", with(with(with(named_face(), "yaw", 35), "face_count", 1), "occluded", false), 12},
        {"face count null, pose object within limits",
         with(with(named_face(), "face_count", nullptr), "pose", {{"yaw", -20}, {"roll", 35}, {"name", "x"}}), 12},
    };
    for (const auto& c : cases) {
        const FaceAnalysis analysis = build_face_analysis(c.landmarks, SIZE, 0.8);
        EXPECT_EQ(analysis.status, "ready") << c.name << ": " << analysis.message;
        EXPECT_EQ(analysis.landmarks.size(), c.count) << c.name;
        EXPECT_DOUBLE_EQ(analysis.confidence, 0.8) << c.name;
        EXPECT_EQ(analysis.message, "") << c.name;
        // Compared exactly, not within a tolerance: the midline must carry the nose bridge and
        // chin coordinates through unchanged, whichever input form they came from.
        EXPECT_EQ(analysis.midline, (std::vector<double>{0.5, 0.42, 0.5, 0.78})) << c.name;
        EXPECT_EQ(analysis.left_regions.size(), 3u) << c.name;
        EXPECT_EQ(analysis.right_regions.size(), 3u) << c.name;
    }
    // Points keep the input order; the first key of a repeated name keeps its place.
    const FaceAnalysis named = build_face_analysis(named_face(), SIZE);
    EXPECT_DOUBLE_EQ(named.landmarks[2].y, 0.78);  // chin, third key
}

TEST(FaceAnalysis, EachStepHasItsMessage) {
    // Used in two ways with different messages: under `faces` it is a count other than one, while
    // passed bare it is a sequence whose items are themselves point lists.
    JsonValue two_faces = JsonValue::array({mesh_face(), mesh_face()});
    JsonValue narrow_eyes = named_face();  // face 0.4 wide: 0.04 <= max(0.01, 0.048)
    narrow_eyes["left_eye"] = {0.48, 0.42};
    narrow_eyes["right_eye"] = {0.52, 0.42};
    // The eye gap limit grows with the face, at 0.12 of its width. A gap of 0.05 would clear the
    // 0.048 of the usual 0.4 wide face, so this case fails only because the limit is relative.
    JsonValue wide = named_face();  // 0.5 wide, eyes 0.05 apart: 0.05 <= 0.06
    wide["face_left"] = {0.25, 0.5};
    wide["face_right"] = {0.75, 0.5};
    wide["left_eye"] = {0.475, 0.42};
    wide["right_eye"] = {0.525, 0.42};
    wide["nose_tip"] = {0.5, 0.52};
    JsonValue nose_aside = named_face();  // 0.6 eye spans (0.16) off the eye centre
    nose_aside["nose_tip"] = {0.5 + 0.6 * 0.16, 0.52};
    JsonValue nose_near = named_face();  // 0.5 eye spans: within
    nose_near["nose_tip"] = {0.5 + 0.5 * 0.16, 0.52};
    // The eyes differ in height by 0.62 - 0.42 = 0.20, and 0.20 / 0.56 is about 0.357, just over
    // the limit.
    JsonValue tilted = named_face();  // |dy| / 0.56 above 0.35
    tilted["right_eye"] = {0.58, 0.62};
    JsonValue short_contour = named_face();  // the contour and roles span 0.14; a stray point makes the box tall
    for (const char* key : {"face_left", "face_right", "face_top", "nose_bridge", "nose_tip", "left_eye", "right_eye",
                            "left_brow", "right_brow", "upper_lip"}) {
        short_contour[key][1] = 0.5;
    }
    short_contour["chin"][1] = 0.6;
    short_contour["lower_lip"][1] = 0.6;
    // A name that is neither a role nor a contour key still counts as a point. It stretches the
    // box of all points to y 0.1 to 0.6, so the case gets past the coverage step and fails on the
    // face bounds instead.
    short_contour["hair"] = {0.5, 0.1};
    // With the centre at 0.33 a left region would run from 0.3 + 0.16 * 0.4 = 0.364 to 0.33 - 0.07
    // * 0.4 = 0.302, which has no width. Nose tip and eyes stay in place, so the pose step still
    // passes.
    JsonValue off_centre = named_face();  // the centre line hugs the left bound: no region pair
    off_centre["nose_bridge"] = {0.33, 0.42};
    off_centre["chin"] = {0.33, 0.78};
    // Swapping one key for the other keeps the total at 12 points, so the failure comes from the
    // contour points dropping to two and not from the number of points.
    JsonValue bottom_as_contour = without(named_face(), "face_top");
    bottom_as_contour["face_bottom"] = {0.5, 0.8};
    // As many points as the shortest accepted mesh, so the count passes and only the size of the
    // box can fail: x covers 0.45 to 0.54 and y 0.45 to 0.55.
    JsonValue tiny = JsonValue::array();  // 455 points inside a 0.1 x 0.1 box
    for (int i = 0; i < 455; ++i) tiny.push_back({0.45 + (i % 10) * 0.01, 0.45 + (i % 11) * 0.01});

    // Several cases fix the order of the steps. Yaw 40 with a single point must report the pose,
    // so metadata is judged before coverage. Bad size, bad confidence and an input without points
    // leave confidence at 0; later failures keep what was read.
    const struct {
        const char* name;
        JsonValue landmarks;
        JsonValue size;
        JsonValue confidence;
        const char* message;
        // Failing cases that set this must pass a confidence of 0.8, because the loop compares
        // with that number. The passing case may use 0.01, as the loop leaves it before that
        // check.
        bool keeps;  // confidence and points carried
    } cases[] = {
        {"size of one number", mesh_face(), {200}, 0.8, BAD_SIZE, false},
        {"size of text", mesh_face(), "200x240", 0.8, BAD_SIZE, false},
        {"size with a boolean", mesh_face(), {true, 240}, 0.8, BAD_SIZE, false},
        {"size with a real", mesh_face(), {200.0, 240}, 0.8, BAD_SIZE, false},
        {"side of 1", mesh_face(), {1, 240}, 0.8, BAD_SIZE, false},
        {"negative side", mesh_face(), {-5, 240}, 0.8, BAD_SIZE, false},
        {"more pixels than the limit", mesh_face(), {100000, 100000}, 0.8, BAD_SIZE, false},
        {"confidence 0", mesh_face(), SIZE, 0, NO_CONFIDENCE, false},
        {"confidence above 1", mesh_face(), SIZE, 1.5, NO_CONFIDENCE, false},
        {"confidence boolean", mesh_face(), SIZE, true, NO_CONFIDENCE, false},
        {"confidence text", mesh_face(), SIZE, "high", NO_CONFIDENCE, false},
        {"confidence nan text", mesh_face(), SIZE, "nan", NO_CONFIDENCE, false},
        {"a number", 42, SIZE, 0.8, UNKNOWN_FORMAT, true},
        {"null", nullptr, SIZE, 0.8, UNKNOWN_FORMAT, true},
        {"faces that is an object", JsonValue{{"faces", named_face()}}, SIZE, 0.8, UNKNOWN_FORMAT, true},
        {"faces that is text", JsonValue{{"faces", "one"}}, SIZE, 0.8, UNKNOWN_FORMAT, true},
        {"landmarks that is text", JsonValue{{"landmarks", "none"}}, SIZE, 0.8, UNKNOWN_FORMAT, true},
        {"no faces", JsonValue{{"faces", JsonValue::array()}}, SIZE, 0.8, NOT_ONE_FACE, true},
        {"two faces", JsonValue{{"faces", two_faces}}, SIZE, 0.8, NOT_ONE_FACE, true},
        {"a list of point lists", two_faces, SIZE, 0.8, LIST_OF_FACES, true},
        {"a point outside the image", with_point(mesh_face(), 100, {1.02, 0.5}), SIZE, 0.8, BAD_POINT, true},
        {"a boolean coordinate", with_point(mesh_face(), 5, {true, 0.5}), SIZE, 0.8, BAD_POINT, true},
        {"a point of one value", with_point(mesh_face(), 5, {0.5}), SIZE, 0.8, BAD_POINT, true},
        {"occluded", with(named_face(), "occluded", true), SIZE, 0.8, OCCLUDED, true},
        {"is_occluded 1", with(named_face(), "is_occluded", 1), SIZE, 0.8, OCCLUDED, true},
        {"face count 2", with(named_face(), "face_count", 2), SIZE, 0.8, NOT_ONE_FACE, true},
        {"face count 0", JsonValue{{"face_count", 0}, {"landmarks", mesh_face()}}, SIZE, 0.8, NOT_ONE_FACE, true},
        {"yaw 40 before geometry", JsonValue{{"yaw", 40}, {"landmarks", JsonValue::array({{0.5, 0.5}})}}, SIZE, 0.8,
         POSE, true},
        {"pose object with roll -36", with(named_face(), "pose", {{"yaw", 10}, {"roll", -36}}), SIZE, 0.8, POSE, true},
        {"pitch as text", with(named_face(), "pitch", "-40"), SIZE, 0.8, POSE, true},
        {"no points", JsonValue::array(), SIZE, 0.8, NO_POINTS, false},
        {"named input without points", JsonValue{{"label", "face"}}, SIZE, 0.8, NO_POINTS, false},
        {"454 points", mesh_face(454), SIZE, 0.8, COVERAGE, true},
        {"four points", JsonValue::array({{0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.9, 0.9}}), SIZE, 0.8, COVERAGE, true},
        {"points in a small box", tiny, SIZE, 0.8, COVERAGE, true},
        {"two contour points", without(named_face(), "face_top"), SIZE, 0.8, COVERAGE, true},
        {"face_bottom is no contour point", bottom_as_contour, SIZE, 0.8, COVERAGE, true},
        {"a role missing", without(named_face(), "upper_lip"), SIZE, 0.8, COVERAGE, true},
        {"eyes too close", narrow_eyes, SIZE, 0.8, POSE, true},
        {"eyes 0.05 apart on a face 0.5 wide", wide, SIZE, 0.8, POSE, true},
        {"nose 0.6 eye spans aside", nose_aside, SIZE, 0.8, POSE, true},
        {"eyes tilted", tilted, SIZE, 0.8, POSE, true},
        {"contour too short", short_contour, SIZE, 0.8, NO_BOUNDS, true},
        {"no region pair", off_centre, SIZE, 0.8, NO_REGIONS, true},
        {"nose 0.5 eye spans aside passes", nose_near, SIZE, 0.01, "", true},
    };
    for (const auto& c : cases) {
        const FaceAnalysis analysis = build_face_analysis(c.landmarks, c.size, c.confidence);
        EXPECT_EQ(analysis.message, c.message) << c.name;
        EXPECT_EQ(analysis.status, *c.message ? "unavailable" : "ready") << c.name;
        // An empty message marks a case expected to succeed. The checks below hold for failures
        // only: no masks, no midline and no regions may remain from a step that had already run.
        if (!*c.message) continue;
        EXPECT_FALSE(analysis.face_mask || analysis.protected_mask) << c.name;
        EXPECT_TRUE(analysis.midline.empty() && analysis.left_regions.empty() && analysis.right_regions.empty())
            << c.name;
        EXPECT_EQ(analysis.confidence, c.keeps ? 0.8 : 0.0) << c.name;
        // Only the absence of points is checked here. A failure that keeps its confidence may
        // still have no points, for instance when the input is the number 42, so there is no
        // opposite check.
        if (!c.keeps) {
            EXPECT_TRUE(analysis.landmarks.empty()) << c.name;
        }
    }
    // Points read before a later step failed are kept.
    EXPECT_EQ(build_face_analysis(mesh_face(454), SIZE).landmarks.size(), 454u);
    EXPECT_EQ(build_face_analysis(with(named_face(), "occluded", true), SIZE).landmarks.size(), 12u);
}

// Covers the overload taking plain points and integer sides. The untouched points are used first,
// since the later checks overwrite point 7, which is neither a role nor an outline point.
TEST(FaceAnalysis, DetectorPointsGoThroughTheSameSteps) {
    std::vector<NormPoint> points;
    for (const JsonValue& p : mesh_face()) points.push_back({p[0].get<double>(), p[1].get<double>()});
    EXPECT_EQ(build_face_analysis(points, 200, 240, 0.9).status, "ready");
    EXPECT_EQ(build_face_analysis(points, 1, 240, 0.9).message, BAD_SIZE);
    EXPECT_EQ(build_face_analysis(points, 200, 240, 0).message, NO_CONFIDENCE);
    points[7].x = -0.01;  // the model placed a point outside the image
    EXPECT_EQ(build_face_analysis(points, 200, 240, 0.9).message, BAD_POINT);
    // NaN compares false with both 0 and 1, so a test for values below 0 or above 1 alone would
    // let it through; it has to be rejected explicitly.
    points[7].x = std::nan("");
    EXPECT_EQ(build_face_analysis(points, 200, 240, 0.9).message, BAD_POINT);
}

// The x where the mask's centre row first reaches value, from the left.
int first_reaching(const Image& mask, int value) {
    const int y = mask.height() / 2;
    for (int x = 0; x < mask.width(); ++x) {
        if (*mask.pixel(x, y) >= value) return x;
    }
    return -1;
}

TEST(FaceAnalysis, MasksAndRegions) {
    const FaceAnalysis analysis = build_face_analysis(named_face(), SIZE);
    // Must stop the test on failure, because the masks are dereferenced next and an unavailable
    // analysis has none.
    ASSERT_TRUE(analysis.ready());
    const Image& face = *analysis.face_mask;
    const Image& features = *analysis.protected_mask;
    for (const Image* mask : {&face, &features}) {
        EXPECT_EQ(mask->width(), 200);
        EXPECT_EQ(mask->height(), 240);
        EXPECT_EQ(mask->channels(), 1);
    }
    // Bounds (0.3, 0.22)-(0.7, 0.78): the face ellipse, softened at its edge.
    EXPECT_EQ(*face.pixel(100, 120), 255);
    EXPECT_EQ(*face.pixel(5, 120), 0);
    EXPECT_EQ(*face.pixel(100, 10), 0);
    // Column 60 is x = 0.3, right on the ellipse's edge, where a symmetric blur leaves about half
    // of 255. The range 90 to 165 allows for rasterising but rules out a hard edge.
    EXPECT_GT(*face.pixel(60, 120), 90);
    EXPECT_LT(*face.pixel(60, 120), 165);
    // Eyes, brows and mouth are protected; cheeks and the nose tip are not.
    for (const auto& [x, y] : {std::pair{0.42, 0.42}, {0.58, 0.42}, {0.41, 0.37}, {0.59, 0.37}, {0.5, 0.615}}) {
        EXPECT_EQ(*features.pixel(static_cast<int>(x * 200), static_cast<int>(y * 240)), 255) << x << "," << y;
    }
    // The two cheek points lie inside the second pair of sampling regions, which spans y 0.528 to
    // about 0.559, so this also shows that protection does not spill into the sampled skin there.
    for (const auto& [x, y] : {std::pair{0.5, 0.52}, {0.38, 0.55}, {0.62, 0.55}}) {
        EXPECT_EQ(*features.pixel(static_cast<int>(x * 200), static_cast<int>(y * 240)), 0) << x << "," << y;
    }
    // Regions: at 0.47, 0.55 and 0.61 of the face height, mirrored about the centre line 0.5.
    const double fh = 0.78 - 0.22;
    // These place the top edges. With a face height of 0.56 the tops are 0.4832, 0.528 and 0.5616,
    // and each box is 0.0308 high, so the three rows do not overlap.
    const double fractions[] = {0.47, 0.55, 0.61};
    for (std::size_t i = 0; i < 3; ++i) {
        const RegionBox& left = analysis.left_regions[i];
        const RegionBox& right = analysis.right_regions[i];
        EXPECT_NEAR(left[1], 0.22 + fh * fractions[i], 1e-12);
        EXPECT_NEAR(left[3] - left[1], 0.055 * fh, 1e-12);
        // The factor 0.4 is the face width, 0.7 - 0.3. The left box runs from 0.364 to 0.472,
        // keeping clear of both the face edge and the centre line.
        EXPECT_NEAR(left[0], 0.3 + 0.16 * 0.4, 1e-12);
        EXPECT_NEAR(left[2], 0.5 - 0.07 * 0.4, 1e-12);
        // Mirroring about a centre line at 0.5 turns x into 1 - x and swaps the edges, so the
        // right box runs from 0.528 to 0.636.
        EXPECT_NEAR(right[0], 1 - left[2], 1e-12);
        EXPECT_NEAR(right[2], 1 - left[0], 1e-12);
        EXPECT_EQ(right[1], left[1]);
    }
}

TEST(FaceAnalysis, BlurFollowsTheImageSize) {
    // The soft edge spans about two standard deviations between 16 % and 84 %.
    const struct {
        JsonValue size;
        // The expected values follow 0.018 of the shorter side, but at least 1: 1000 gives 18, 300
        // gives 5.4, and 40 would give 0.72 and is raised to 1.
        double sigma;
    } cases[] = {{{1000, 1200}, 18}, {{40, 40}, 1}, {{400, 300}, 5.4}};
    for (const auto& c : cases) {
        const FaceAnalysis analysis = build_face_analysis(mesh_face(), c.size);
        ASSERT_TRUE(analysis.ready());
        // 214 and 41 are about 84 % and 16 % of 255, the levels one standard deviation either side
        // of a blurred edge. The tolerance of 1.5 covers whole-pixel positions.
        const int width = first_reaching(*analysis.face_mask, 214) - first_reaching(*analysis.face_mask, 41);
        EXPECT_NEAR(width, 2 * c.sigma, 1.5) << c.size.dump();
    }
}

TEST(FaceAnalysis, Summary) {
    const FaceAnalysis ready = build_face_analysis(named_face(), SIZE, 0.75);
    // Comparing the whole text fixes the key order and number format as well as the values. The
    // summary carries the number of landmarks and regions, not their coordinates.
    EXPECT_EQ(ready.to_summary().dump(),
              R"({"status":"ready","confidence":0.75,"landmarks_count":12,"midline":[0.5,0.42,0.5,0.78],)"
              R"("left_region_count":3,"right_region_count":3,"message":"","degraded":false})");
    EXPECT_EQ(ready.as_dict(true)["degraded"], true);
    const FaceAnalysis failed = build_face_analysis(JsonValue::array(), SIZE);
    const JsonValue summary = failed.to_summary();
    EXPECT_EQ(summary["status"], "unavailable");
    EXPECT_EQ(summary["degraded"], true);
    EXPECT_EQ(summary["midline"], JsonValue::array());
    EXPECT_EQ(summary["left_region_count"], 0);
    EXPECT_EQ(summary["right_region_count"], 0);
    EXPECT_EQ(summary["message"], NO_POINTS);
    // An explicit argument wins over the default in both directions: false stays false even though
    // this analysis is unavailable, just as true was kept for the ready one.
    EXPECT_EQ(failed.to_summary(false)["degraded"], false);
}

// Returns the error text, or an empty string if the preview was built. Only InvalidValue is
// caught, so any other exception escapes and fails the test.
std::string preview_error(const FaceAnalysis& analysis, const JsonValue& size) {
    try {
        build_face_mask_preview(analysis, size);
    } catch (const InvalidValue& error) {
        return error.what();
    }
    return "";
}

TEST(FaceAnalysis, MaskPreviewChecks) {
    const FaceAnalysis ready = build_face_analysis(named_face(), SIZE);
    FaceAnalysis no_masks = ready;
    // Removing one of the two masks is enough to make the preview refuse; the face mask is still
    // there.
    no_masks.protected_mask.reset();
    FaceAnalysis no_midline = ready;
    // Leaves three of the four values, which is reported as a missing midline. The infinite value
    // below keeps all four and gets the separate message for invalid content.
    no_midline.midline.pop_back();
    FaceAnalysis bad_midline = ready;
    bad_midline.midline[1] = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        FaceAnalysis analysis;
        JsonValue size;
        const char* error;
    } cases[] = {
        {"unavailable", build_face_analysis(JsonValue::array(), SIZE), SIZE, "ready face analysis is required"},
        {"size of 1", ready, {1, 240}, "image size is invalid"},
        {"size as text", ready, "200", "image size is invalid"},
        {"mask missing", no_masks, SIZE, "face analysis masks are unavailable"},
        {"other size", ready, {240, 200}, "face analysis mask size does not match image"},
        {"short midline", no_midline, SIZE, "face analysis midline is unavailable"},
        {"infinite midline", bad_midline, SIZE, "face analysis midline is invalid"},
        {"fine", ready, SIZE, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_error(c.analysis, c.size), c.error) << c.name;
}

TEST(FaceAnalysis, MaskPreviewComposesTwoLayers) {
    const FaceAnalysis analysis = build_face_analysis(named_face(), SIZE);
    const Image preview = build_face_mask_preview(analysis, SIZE);
    ASSERT_EQ(preview.channels(), 4);
    const auto rgba = [&](int x, int y) {
        const std::uint8_t* p = preview.pixel(x, y);
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(rgba(2, 2), (std::vector<int>{0, 0, 0, 0}));           // outside both
    // Pixel (76, 132) is the cheek point (0.38, 0.55), where the face mask is full and the feature
    // mask empty, so the blue layer appears with its own colour and opacity.
    EXPECT_EQ(rgba(76, 132), (std::vector<int>{64, 144, 255, 56}));  // face only: round(0.22 * 255)
    // Face and eye: 87/255 of orange over 56/255 of blue.
    const double top = 87 / 255.0, below = 56 / 255.0, alpha = top + below * (1 - top);
    const auto mix = [&](double front, double back) {
        // Colours are stored without alpha multiplied in, so the weighted sum is divided by the
        // combined alpha. At the eye, alpha is about 0.486 and red is (255 * 0.341 + 64 * 0.145) /
        // 0.486, or 198; the full pixel is (198, 166, 121, 124).
        return static_cast<int>(std::nearbyint((front * top + back * below * (1 - top)) / alpha));
    };
    EXPECT_EQ(rgba(84, 100), (std::vector<int>{mix(255, 64), mix(176, 144), mix(64, 255),
                                               static_cast<int>(std::nearbyint(alpha * 255))}));
}

}  // namespace
}  // namespace fotaro

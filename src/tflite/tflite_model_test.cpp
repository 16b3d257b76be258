// The TFLite runtime against the numpy interpreter in bench/tflite_reference.py:
// one-operator models built here on random tensors, and the three face models
// (when scripts/fetch-face-models.sh has put them in static/models). Also the
// refusals: truncated, corrupt and unsupported models.
#include "tflite/tflite_model.h"

#include "core/atomic_file.h"  // read_file_bytes
#include "support/temp_dir.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fotaro::tflite {
namespace {

namespace fs = std::filesystem;

const std::string REFERENCE = std::string(FOTARO_SOURCE_DIR) + "/bench/tflite_reference.py";
const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";

bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

using fotaro::testing::write_bytes;

std::vector<float> read_floats(const fs::path& path) {
    const std::string bytes = read_file_bytes(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Runs the numpy interpreter on the model file and input; returns its outputs.
std::vector<std::vector<float>> reference_run(const testing::TempDir& dir, const fs::path& model,
                                              const std::vector<float>& input, std::size_t outputs) {
    write_bytes(dir / "input.f32", {reinterpret_cast<const char*>(input.data()), input.size() * sizeof(float)});
    const std::string command = "/usr/bin/python3 " + REFERENCE + " run " + model.string() + " " +
                                (dir / "input.f32").string() + " " + (dir / "out").string();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("reference failed: " + command);
    std::vector<std::vector<float>> results;
    for (std::size_t k = 0; k < outputs; ++k)
        results.push_back(read_floats(dir / ("out" + std::to_string(k) + ".f32")));
    return results;
}

// Largest difference relative to the reference's magnitude (at least 1).
double max_difference(const std::vector<float>& actual, const std::vector<float>& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    double scale = 1.0;
    for (float value : expected) scale = std::max(scale, std::fabs(static_cast<double>(value)));
    double worst = 0.0;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - expected[i]) / scale);
    }
    return worst;
}

// --- one-operator models -------------------------------------------------

enum Type : std::int8_t { FLOAT32 = 0, FLOAT16 = 1, INT32 = 2, INT8 = 9 };

struct TensorPlan {
    TensorPlan(Shape shape_, std::int8_t type_ = FLOAT32, std::string data_ = {})
        : shape(std::move(shape_)), type(type_), data(std::move(data_)) {}
    Shape shape;
    std::int8_t type;
    std::string data;  // raw little-endian values; empty for activations
};

struct OpPlan {
    OpPlan(std::int32_t code_, std::vector<std::int32_t> inputs_, std::vector<std::int32_t> outputs_,
           std::uint8_t options_type_ = 0, std::vector<std::int32_t> options_ = {}, std::string option_sizes_ = {})
        : code(code_),
          inputs(std::move(inputs_)),
          outputs(std::move(outputs_)),
          options_type(options_type_),
          options(std::move(options_)),
          option_sizes(std::move(option_sizes_)) {}
    std::int32_t code;
    std::vector<std::int32_t> inputs, outputs;
    std::uint8_t options_type;
    std::vector<std::int32_t> options;  // field values in order, written with the sizes in option_sizes
    std::string option_sizes;           // '1' or '4' per field
    std::string custom_name;            // a custom operator's name (code CUSTOM)
    std::string custom_options;         // its raw options
};

struct ModelPlan {
    std::vector<TensorPlan> tensors;
    std::vector<OpPlan> ops;
    std::vector<std::int32_t> inputs, outputs;
};

constexpr flatbuffers::voffset_t slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// Writes plan as a TFLite flatbuffer with the published field numbers.
std::string build_model(const ModelPlan& plan) {
    flatbuffers::FlatBufferBuilder b;
    b.ForceDefaults(true);
    using Off = flatbuffers::Offset<void>;
    std::vector<Off> buffers;
    std::vector<Off> tensors;
    buffers.push_back(Off(b.EndTable(b.StartTable())));
    for (std::size_t i = 0; i < plan.tensors.size(); ++i) {
        const TensorPlan& t = plan.tensors[i];
        std::uint32_t buffer = 0;
        if (!t.data.empty()) {
            const auto data = b.CreateVector(reinterpret_cast<const std::uint8_t*>(t.data.data()), t.data.size());
            const auto start = b.StartTable();
            b.AddOffset(slot(0), data);
            buffers.push_back(Off(b.EndTable(start)));
            buffer = static_cast<std::uint32_t>(buffers.size() - 1);
        }
        const auto shape = b.CreateVector(t.shape);
        const auto name = b.CreateString("t" + std::to_string(i));
        const auto start = b.StartTable();
        b.AddOffset(slot(0), shape);
        b.AddElement<std::int8_t>(slot(1), t.type, 0);
        b.AddElement<std::uint32_t>(slot(2), buffer, 0);
        b.AddOffset(slot(3), name);
        tensors.push_back(Off(b.EndTable(start)));
    }
    std::vector<std::pair<std::int32_t, std::string>> codes;
    std::vector<Off> ops;
    for (const OpPlan& op : plan.ops) {
        const auto found = std::find(codes.begin(), codes.end(), std::pair(op.code, op.custom_name));
        const auto code_index = static_cast<std::uint32_t>(found - codes.begin());
        if (found == codes.end()) codes.emplace_back(op.code, op.custom_name);
        Off options;
        if (op.options_type != 0) {
            const auto start = b.StartTable();
            for (std::size_t f = 0; f < op.options.size(); ++f) {
                if (op.option_sizes[f] == '1') {
                    b.AddElement<std::int8_t>(slot(static_cast<int>(f)), static_cast<std::int8_t>(op.options[f]), 0);
                } else {
                    b.AddElement<std::int32_t>(slot(static_cast<int>(f)), op.options[f], 0);
                }
            }
            options = Off(b.EndTable(start));
        }
        const auto inputs = b.CreateVector(op.inputs);
        const auto outputs = b.CreateVector(op.outputs);
        flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> custom_options;
        if (!op.custom_options.empty()) {
            custom_options = b.CreateVector(reinterpret_cast<const std::uint8_t*>(op.custom_options.data()),
                                            op.custom_options.size());
        }
        const auto start = b.StartTable();
        b.AddElement<std::uint32_t>(slot(0), code_index, 0);
        b.AddOffset(slot(1), inputs);
        b.AddOffset(slot(2), outputs);
        if (op.options_type != 0) {
            b.AddElement<std::uint8_t>(slot(3), op.options_type, 0);
            b.AddOffset(slot(4), options);
        }
        if (!op.custom_options.empty()) b.AddOffset(slot(5), custom_options);
        ops.push_back(Off(b.EndTable(start)));
    }
    std::vector<Off> code_tables;
    for (const auto& [code, custom_name] : codes) {
        flatbuffers::Offset<flatbuffers::String> name;
        if (!custom_name.empty()) name = b.CreateString(custom_name);
        const auto start = b.StartTable();
        b.AddElement<std::int8_t>(slot(0), static_cast<std::int8_t>(std::min(code, 127)), 0);
        if (!custom_name.empty()) b.AddOffset(slot(1), name);
        b.AddElement<std::int32_t>(slot(3), code, 0);
        code_tables.push_back(Off(b.EndTable(start)));
    }
    const auto tensor_vector = b.CreateVector(tensors);
    const auto graph_inputs = b.CreateVector(plan.inputs);
    const auto graph_outputs = b.CreateVector(plan.outputs);
    const auto op_vector = b.CreateVector(ops);
    auto start = b.StartTable();
    b.AddOffset(slot(0), tensor_vector);
    b.AddOffset(slot(1), graph_inputs);
    b.AddOffset(slot(2), graph_outputs);
    b.AddOffset(slot(3), op_vector);
    const std::vector<Off> graphs = {Off(b.EndTable(start))};
    const auto graph_vector = b.CreateVector(graphs);
    const auto code_vector = b.CreateVector(code_tables);
    const auto buffer_vector = b.CreateVector(buffers);
    start = b.StartTable();
    b.AddElement<std::uint32_t>(slot(0), 3, 0);
    b.AddOffset(slot(1), code_vector);
    b.AddOffset(slot(2), graph_vector);
    b.AddOffset(slot(4), buffer_vector);
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TFL3");
    return {reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()};
}

class Random {
public:
    explicit Random(unsigned seed) : engine_(seed) {}
    std::vector<float> floats(std::size_t count) {
        std::vector<float> values(count);
        for (float& value : values) value = std::uniform_real_distribution<float>(-1.0f, 1.0f)(engine_);
        return values;
    }

private:
    std::mt19937 engine_;
};

std::string raw(const std::vector<float>& values) {
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)};
}
std::string raw_ints(const std::vector<std::int32_t>& values) {
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(std::int32_t)};
}
// Float16 bits of values that float16 holds exactly (multiples of 1/1024 in -1..1).
std::string raw_halves(std::vector<float>& values) {
    std::string bytes;
    for (float& value : values) {
        value = std::round(value * 1024.0f) / 1024.0f;
        std::uint16_t bits = 0;
        if (value != 0.0f) {
            int exponent = 0;
            const float mantissa = std::frexp(std::fabs(value), &exponent);  // in [0.5, 1)
            bits = static_cast<std::uint16_t>(((exponent + 14) << 10) |
                                              (static_cast<int>(std::lround(mantissa * 2048.0f)) & 0x3ff));
            if (value < 0) bits |= 0x8000;
        }
        bytes.append(reinterpret_cast<const char*>(&bits), 2);
    }
    return bytes;
}

constexpr std::int32_t ADD = 0, AVERAGE_POOL_2D = 1, CONCATENATION = 2, CONV_2D = 3, DEPTHWISE_CONV_2D = 4,
                       DEQUANTIZE = 6, LOGISTIC = 14, MAX_POOL_2D = 17, MUL = 18, RELU = 19, RESHAPE = 22,
                       RESIZE_BILINEAR = 23, CUSTOM = 32, PAD = 34, PRELU = 54, HARD_SWISH = 117;
constexpr int SAME = 0, VALID = 1;

struct ConvCase {
    const char* name;
    bool depthwise;
    Shape input;  // 1 x h x w x c
    int out_channels, kernel, stride, padding, activation;
    bool half_weights;
};

int extent(int size, int kernel, int stride, int padding) {
    return padding == SAME ? (size + stride - 1) / stride : (size - kernel) / stride + 1;
}

ModelPlan conv_model(const ConvCase& c, Random& random) {
    ModelPlan m;
    const int channels = c.input[3];
    const int out_channels = c.depthwise ? channels : c.out_channels;
    const Shape filter =
        c.depthwise ? Shape{1, c.kernel, c.kernel, channels} : Shape{out_channels, c.kernel, c.kernel, channels};
    std::vector<float> weights = random.floats(element_count(filter));
    const Shape out = {1, extent(c.input[1], c.kernel, c.stride, c.padding),
                       extent(c.input[2], c.kernel, c.stride, c.padding), out_channels};
    m.tensors.push_back({c.input});
    int weight_tensor = 1;
    if (c.half_weights) {
        m.tensors.push_back({filter, FLOAT16, raw_halves(weights)});
        m.tensors.push_back({filter});
        m.ops.push_back({DEQUANTIZE, {1}, {2}});
        weight_tensor = 2;
    } else {
        m.tensors.push_back({filter, FLOAT32, raw(weights)});
    }
    m.tensors.push_back({{out_channels}, FLOAT32, raw(random.floats(static_cast<std::size_t>(out_channels)))});
    const int bias = static_cast<int>(m.tensors.size()) - 1;
    m.tensors.push_back({out});
    const int output = bias + 1;
    if (c.depthwise) {
        m.ops.push_back({DEPTHWISE_CONV_2D,
                         {0, weight_tensor, bias},
                         {output},
                         2,
                         {c.padding, c.stride, c.stride, 1, c.activation, 1, 1},
                         "1444144"});
    } else {
        m.ops.push_back({CONV_2D,
                         {0, weight_tensor, bias},
                         {output},
                         1,
                         {c.padding, c.stride, c.stride, c.activation, 1, 1},
                         "144144"});
    }
    m.inputs = {0};
    m.outputs = {output};
    return m;
}

const ConvCase CONV_CASES[] = {
    {"conv 3x3 stride 1 same", false, {1, 9, 9, 3}, 5, 3, 1, SAME, 0, false},
    {"conv 5x5 stride 2 same, float16 weights", false, {1, 16, 16, 3}, 24, 5, 2, SAME, 0, true},
    {"conv 1x1 valid with relu", false, {1, 6, 6, 40}, 36, 1, 1, VALID, 1, true},
    {"conv 3x3 stride 3 valid", false, {1, 7, 7, 8}, 4, 3, 3, VALID, 0, false},
    {"conv 2x2 stride 2 same on an odd size with relu6", false, {1, 7, 5, 3}, 6, 2, 2, SAME, 3, false},
    {"depthwise 3x3 stride 1 same", true, {1, 8, 8, 24}, 0, 3, 1, SAME, 0, true},
    {"depthwise 3x3 stride 2 same", true, {1, 9, 10, 7}, 0, 3, 2, SAME, 0, false},
    {"depthwise 3x3 valid with relu", true, {1, 6, 6, 5}, 0, 3, 1, VALID, 1, false},
};

struct OtherCase {
    const char* name;
    ModelPlan (*make)(Random&);
};

ModelPlan pool_model(Shape in, int kernel, int stride, int padding, std::int32_t code = MAX_POOL_2D) {
    ModelPlan m;
    m.tensors = {{in}, {{1, extent(in[1], kernel, stride, padding), extent(in[2], kernel, stride, padding), in[3]}}};
    m.ops = {{code, {0}, {1}, 5, {padding, stride, stride, kernel, kernel, 0}, "144441"}};
    m.inputs = {0};
    m.outputs = {1};
    return m;
}

// Resizes a 1 x h x w x c input to size with the options align_corners and
// half_pixel_centers (-1 leaves the options table out).
ModelPlan resize_model(Shape in, std::vector<std::int32_t> size, int align_corners, int half_pixel_centers) {
    ModelPlan m;
    m.tensors = {{in}, {{2}, INT32, raw_ints(size)}, {{1, size[0], size[1], in[3]}}};
    if (align_corners < 0) {
        m.ops = {{RESIZE_BILINEAR, {0, 1}, {2}}};
    } else {
        m.ops = {{RESIZE_BILINEAR, {0, 1}, {2}, 15, {0, 0, align_corners, half_pixel_centers}, "4411"}};
    }
    m.inputs = {0};
    m.outputs = {2};
    return m;
}

// A one-operator model of an element-wise operator without options.
ModelPlan unary_model(std::int32_t code) {
    ModelPlan m;
    m.tensors = {{{1, 3, 4, 6}}, {{1, 3, 4, 6}}};
    m.ops = {{code, {0}, {1}}};
    m.inputs = {0};
    m.outputs = {1};
    return m;
}

// Convolution2DTransposeBias of a 1 x h x w x in input with padding 1 (SAME)
// or 2 (VALID); inputs are scaled so that the values reach both sides of 0.
ModelPlan transpose_conv_model(Random& random, Shape in, int out_channels, int kernel, int stride, int padding) {
    ModelPlan m;
    const Shape filter = {out_channels, kernel, kernel, in[3]};
    const int out_h = padding == 1 ? in[1] * stride : (in[1] - 1) * stride + kernel;
    const int out_w = padding == 1 ? in[2] * stride : (in[2] - 1) * stride + kernel;
    m.tensors = {{in},
                 {filter, FLOAT32, raw(random.floats(element_count(filter)))},
                 {{out_channels}, FLOAT32, raw(random.floats(static_cast<std::size_t>(out_channels)))},
                 {{1, out_h, out_w, out_channels}}};
    const std::int32_t params[3] = {padding, stride, stride};
    OpPlan op(CUSTOM, {0, 1, 2}, {3});
    op.custom_name = "Convolution2DTransposeBias";
    op.custom_options.assign(reinterpret_cast<const char*>(params), sizeof(params));
    m.ops = {op};
    m.inputs = {0};
    m.outputs = {3};
    return m;
}

const OtherCase OTHER_CASES[] = {
    {"max pool 2x2 stride 2 valid",
     [](Random&) {
         return pool_model({1, 8, 8, 6}, 2, 2, VALID);
     }},
    {"max pool 2x2 stride 2 same on an odd size",
     [](Random&) {
         return pool_model({1, 7, 9, 3}, 2, 2, SAME);
     }},
    {"max pool 3x3 stride 1 same",
     [](Random&) {
         return pool_model({1, 5, 5, 4}, 3, 1, SAME);
     }},
    {"add of an input and a constant with relu",
     [](Random& random) {
         ModelPlan m;
         m.tensors = {{{1, 4, 4, 8}}, {{1, 4, 4, 8}, FLOAT32, raw(random.floats(128))}, {{1, 4, 4, 8}}};
         m.ops = {{ADD, {0, 1}, {2}, 11, {1}, "1"}};
         m.inputs = {0};
         m.outputs = {2};
         return m;
     }},
    {"prelu with one slope per channel",
     [](Random& random) {
         ModelPlan m;
         m.tensors = {{{1, 3, 5, 16}}, {{1, 1, 16}, FLOAT32, raw(random.floats(16))}, {{1, 3, 5, 16}}};
         m.ops = {{PRELU, {0, 1}, {2}}};
         m.inputs = {0};
         m.outputs = {2};
         return m;
     }},
    {"relu",
     [](Random&) {
         ModelPlan m;
         m.tensors = {{{1, 4, 3, 5}}, {{1, 4, 3, 5}}};
         m.ops = {{RELU, {0}, {1}}};
         m.inputs = {0};
         m.outputs = {1};
         return m;
     }},
    {"pad of channels and of both spatial sides",
     [](Random&) {
         ModelPlan m;
         m.tensors = {{{1, 3, 4, 5}},
                      {{4, 2}, INT32, raw_ints({0, 0, 0, 0, 0, 0, 0, 4})},
                      {{1, 3, 4, 9}},
                      {{4, 2}, INT32, raw_ints({0, 0, 1, 2, 2, 1, 0, 0})},
                      {{1, 6, 7, 9}}};
         m.ops = {{PAD, {0, 1}, {2}}, {PAD, {2, 3}, {4}}};
         m.inputs = {0};
         m.outputs = {4};
         return m;
     }},
    {"reshape then concatenation on axis 1 and on the last axis",
     [](Random&) {
         ModelPlan m;
         m.tensors = {{{1, 4, 4, 6}}, {{1, 16, 6}}, {{1, 32, 6}}, {{1, 32, 12}}};
         m.ops = {{RESHAPE, {0}, {1}},
                  {CONCATENATION, {1, 1}, {2}, 10, {1, 0}, "41"},
                  {CONCATENATION, {2, 2}, {3}, 10, {-1, 0}, "41"}};
         m.inputs = {0};
         m.outputs = {3};
         return m;
     }},
    // The full-range detector doubles its feature maps with half-pixel centres.
    {"resize bilinear 2x with half-pixel centres",
     [](Random&) {
         return resize_model({1, 6, 6, 5}, {12, 12}, 0, 1);
     }},
    {"resize bilinear to an uneven size with half-pixel centres",
     [](Random&) {
         return resize_model({1, 5, 7, 3}, {9, 4}, 0, 1);
     }},
    {"resize bilinear with aligned corners",
     [](Random&) {
         return resize_model({1, 4, 5, 2}, {7, 11}, 1, 0);
     }},
    {"resize bilinear without options",
     [](Random&) {
         return resize_model({1, 3, 3, 4}, {8, 5}, -1, 0);
     }},
    // The segmentation model's squeeze-and-excite blocks: a global mean, a
    // logistic gate and a product broadcast over the pixels.
    {"average pool over the whole map",
     [](Random&) {
         return pool_model({1, 6, 6, 7}, 6, 1, VALID, AVERAGE_POOL_2D);
     }},
    {"average pool 3x3 stride 2 same on an odd size (edge windows count their cells only)",
     [](Random&) {
         return pool_model({1, 7, 9, 3}, 3, 2, SAME, AVERAGE_POOL_2D);
     }},
    {"logistic", [](Random&) { return unary_model(LOGISTIC); }},
    {"hard swish", [](Random&) { return unary_model(HARD_SWISH); }},
    {"mul of a map and a per-channel gate, then of two maps with relu",
     [](Random& random) {
         ModelPlan m;
         m.tensors = {{{1, 4, 5, 6}},
                      {{1, 1, 1, 6}, FLOAT32, raw(random.floats(6))},
                      {{1, 4, 5, 6}},
                      {{1, 4, 5, 6}, FLOAT32, raw(random.floats(120))},
                      {{1, 4, 5, 6}}};
         m.ops = {{MUL, {0, 1}, {2}, 21, {0}, "1"}, {MUL, {3, 2}, {4}, 21, {1}, "1"}};
         m.inputs = {0};
         m.outputs = {4};
         return m;
     }},
    {"transposed convolution 2x2 stride 2 same (the model's upsampling head)",
     [](Random& random) {
         return transpose_conv_model(random, {1, 5, 4, 6}, 1, 2, 2, 1);
     }},
    {"transposed convolution 3x3 stride 2 same (overlapping taps, cropped border)",
     [](Random& random) {
         return transpose_conv_model(random, {1, 4, 3, 5}, 3, 3, 2, 1);
     }},
    {"transposed convolution 3x3 stride 2 valid",
     [](Random& random) {
         return transpose_conv_model(random, {1, 3, 4, 2}, 2, 3, 2, 2);
     }},
};

void expect_matches_reference(const ModelPlan& plan, Random& random, const char* name) {
    testing::TempDir dir;
    const std::string bytes = build_model(plan);
    write_bytes(dir / "model.tflite", bytes);
    const Model model = Model::load(bytes);
    const std::vector<float> input = random.floats(element_count(model.input_shape()));
    const std::vector<Tensor> actual = model.run(input);
    const auto expected = reference_run(dir, dir / "model.tflite", input, model.output_count());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_LT(max_difference(actual[k].values, expected[k]), 1e-5) << name;
    }
}

TEST(TfliteModel, OperatorsMatchTheNumpyReference) {
    if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed";
    Random random(15);
    for (const ConvCase& c : CONV_CASES) expect_matches_reference(conv_model(c, random), random, c.name);
    for (const OtherCase& c : OTHER_CASES) expect_matches_reference(c.make(random), random, c.name);
    ModelPlan no_bias = conv_model(CONV_CASES[4], random);
    no_bias.ops.back().inputs[2] = -1;
    expect_matches_reference(no_bias, random, "conv without bias");
}

TEST(TfliteModel, RunRefusesInputOfAnotherSize) {
    Random random(1);
    const Model model = Model::load(build_model(OTHER_CASES[5].make(random)));
    EXPECT_THROW(model.run(std::vector<float>(3)), ModelError);
}

// --- refusals --------------------------------------------------------------

std::string load_error(std::string_view bytes) {
    try {
        Model::load(bytes);
    } catch (const ModelError& error) {
        return error.what();
    }
    return "";
}

TEST(TfliteModel, RefusesModelsItCannotRunNamingTheReason) {
    Random random(2);
    ModelPlan softmax = OTHER_CASES[5].make(random);
    softmax.ops[0] = OpPlan(25, {0}, {1});
    ModelPlan other_custom = transpose_conv_model(random, {1, 3, 3, 2}, 1, 2, 2, 1);
    other_custom.ops[0].custom_name = "MaxUnpooling2D";
    ModelPlan short_options = transpose_conv_model(random, {1, 3, 3, 2}, 1, 2, 2, 1);
    short_options.ops[0].custom_options.resize(8);
    ModelPlan mul_mismatch = OTHER_CASES[3].make(random);
    mul_mismatch.ops[0] = OpPlan(MUL, {0, 1}, {2});
    mul_mismatch.tensors[1] = TensorPlan({1, 4, 4, 3}, FLOAT32, raw(random.floats(48)));
    ModelPlan int8 = OTHER_CASES[5].make(random);
    int8.tensors[1].type = INT8;
    ModelPlan wrong_shape = conv_model(CONV_CASES[0], random);
    wrong_shape.tensors.back().shape = {1, 9, 9, 4};
    ModelPlan broadcast = OTHER_CASES[3].make(random);
    broadcast.tensors[1] = TensorPlan({8}, FLOAT32, raw(random.floats(8)));
    ModelPlan dilated = conv_model(CONV_CASES[0], random);
    dilated.ops[0].options[4] = 2;
    ModelPlan absent_input = OTHER_CASES[7].make(random);
    absent_input.ops[1].inputs = {1, -1};
    ModelPlan huge = OTHER_CASES[5].make(random);
    huge.tensors[0].shape = huge.tensors[1].shape = {1, 4096, 4096, 3};
    ModelPlan rank5 = OTHER_CASES[5].make(random);
    rank5.tensors[0].shape = rank5.tensors[1].shape = {1, 1, 4, 3, 5};
    ModelPlan unordered = OTHER_CASES[5].make(random);
    unordered.ops[0].inputs = {1};
    unordered.ops[0].outputs = {0};
    ModelPlan both_corner_rules = resize_model({1, 3, 3, 4}, {6, 6}, 1, 1);
    ModelPlan float_size = resize_model({1, 3, 3, 4}, {6, 6}, 0, 1);
    float_size.tensors[1] = TensorPlan({2}, FLOAT32, raw({6.0f, 6.0f}));

    const struct {
        const char* name;
        ModelPlan plan;
        const char* reason;
    } cases[] = {
        {"unknown operator", softmax, "operator SOFTMAX is not supported"},
        {"unknown custom operator", other_custom, "MaxUnpooling2D: custom operator is not supported"},
        {"transposed convolution with short options", short_options, "Convolution2DTransposeBias: options are missing"},
        {"mul of shapes that do not broadcast", mul_mismatch, "MUL: operand shapes cannot be broadcast"},
        {"int8 activations", int8, "tensor t1: type 9 is not supported"},
        {"declared output shape that does not fit", wrong_shape,
         "CONV_2D: output shape [1,9,9,4] does not match [1,9,9,5]"},
        {"broadcasting add", broadcast, "ADD: operands of different shapes are not supported"},
        {"dilated convolution", dilated, "CONV_2D: dilation is not supported"},
        {"tensor read before written", unordered, "RELU: reads a tensor before it is written"},
        {"tensor above the element limit", huge, "tensor t0: invalid or too large shape"},
        {"rank 5", rank5, "tensor t0: rank above 4"},
        {"absent concatenation operand", absent_input, "CONCATENATION: a required input is missing"},
        {"resize with both corner rules", both_corner_rules,
         "RESIZE_BILINEAR: aligned corners with half-pixel centres"},
        {"resize to a size given as floats", float_size, "RESIZE_BILINEAR: the size must be a constant int32 [2]"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(build_model(c.plan)), c.reason) << c.name;
}

TEST(TfliteModel, RefusesTruncatedAndCorruptFilesWithoutCrashing) {
    Random random(3);
    const std::string good = build_model(conv_model(CONV_CASES[1], random));
    ASSERT_EQ(load_error(good), "");
    EXPECT_EQ(load_error(""), "malformed model file: too short");
    EXPECT_EQ(load_error(std::string(MAX_MODEL_BYTES + 1, '\0')), "model file is larger than the limit");
    EXPECT_EQ(load_error(good.substr(0, good.size() / 2)).rfind("malformed model file: ", 0), 0u);
    std::string bad_root = good;
    bad_root[0] = '\xff';
    bad_root[1] = '\xff';
    EXPECT_EQ(load_error(bad_root).rfind("malformed model file: ", 0), 0u);

    // Any byte changed: loaded or refused with a ModelError, never a crash.
    std::mt19937 engine(4);
    for (int round = 0; round < 3000; ++round) {
        std::string corrupt = good;
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, corrupt.size() - 1)(engine);
        corrupt[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(engine));
        try {
            const Model model = Model::load(corrupt);
            model.run(std::vector<float>(element_count(model.input_shape()), 0.5f));
        } catch (const ModelError&) {
        }
    }
    for (std::size_t length = 0; length < good.size(); length += 7) load_error(good.substr(0, length));
}

// --- the shipped models ---------------------------------------------------------

TEST(TfliteModel, ShippedModelsMatchTheNumpyReference) {
    if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed";
    const struct {
        const char* file;
        Shape input;
        std::vector<Shape> outputs;
    } models[] = {
        {"face_detection_short_range.tflite", {1, 128, 128, 3}, {{1, 896, 16}, {1, 896, 1}}},
        {"face_detection_full_range.tflite", {1, 192, 192, 3}, {{1, 2304, 16}, {1, 2304, 1}}},
        {"face_landmark.tflite", {1, 192, 192, 3}, {{1, 1, 1, 1404}, {1, 1, 1, 1}}},
        {"selfie_segmentation.tflite", {1, 256, 256, 3}, {{1, 256, 256, 1}}},
    };
    Random random(5);
    for (const auto& m : models) {
        const fs::path path = MODELS / m.file;
        ASSERT_TRUE(fs::exists(path)) << path << " is missing: run scripts/install-deps.sh";
        const std::string bytes = read_file_bytes(path);
        const Model model = Model::load(bytes);
        EXPECT_EQ(model.input_shape(), m.input);
        ASSERT_EQ(model.output_count(), m.outputs.size());
        for (std::size_t k = 0; k < m.outputs.size(); ++k) EXPECT_EQ(model.output_shape(k), m.outputs[k]);

        std::vector<float> input = random.floats(element_count(m.input));
        for (float& value : input) value = value * 0.5f + 0.5f;
        testing::TempDir dir;
        const auto expected = reference_run(dir, path, input, m.outputs.size());
        const std::vector<Tensor> actual = model.run(input);
        for (std::size_t k = 0; k < actual.size(); ++k) {
            EXPECT_LT(max_difference(actual[k].values, expected[k]), 1e-4) << m.file << " output " << k;
        }
        // The file read from an odd address loads the same.
        const std::string shifted = " " + bytes;
        EXPECT_EQ(Model::load(std::string_view(shifted).substr(1)).run(input)[0].values, actual[0].values);
        // A cut-off copy of the real file is refused.
        EXPECT_EQ(load_error(std::string_view(bytes).substr(0, bytes.size() - 1000)).rfind("malformed", 0), 0u);
    }
}

}  // namespace
}  // namespace fotaro::tflite

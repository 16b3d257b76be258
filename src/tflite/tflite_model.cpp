#include "tflite/tflite_model.h"

#include "tflite/tflite_kernels.h"
#include "tflite/tflite_schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace fotaro::tflite {

namespace sc = schema;

std::size_t element_count(const Shape& shape) {
    std::size_t count = 1;
    for (int dim : shape) count *= static_cast<std::size_t>(dim);
    return count;
}

namespace {

std::string shape_text(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    return text + "]";
}

float half_to_float(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    const std::uint32_t mantissa = half & 0x3ffu;
    float magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        magnitude = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
    }
    return sign ? -magnitude : magnitude;
}

enum class Kind {
    conv,
    depthwise,
    max_pool,
    average_pool,
    add,
    mul,
    prelu,
    relu,
    logistic,
    hard_swish,
    pad,
    reshape,
    concatenation,
    resize_bilinear,
    transpose_conv,
};

// The custom operator of the segmentation models: a transposed convolution
// whose options are TfLiteTransposeConvParams (padding, stride w, stride h as
// int32, padding 1 = SAME, 2 = VALID).
constexpr const char* TRANSPOSE_CONV_BIAS = "Convolution2DTransposeBias";

struct Slot {
    Shape shape;
    std::string name;
    sc::TensorType type = sc::TensorType::FLOAT32;
    bool constant = false;
    std::vector<float> values;        // a float constant (float16 ones once dequantised)
    std::vector<std::uint16_t> half;  // a float16 constant before DEQUANTIZE
    std::vector<std::int32_t> ints;   // an int32 constant
};

}  // namespace

struct Step {
    Kind kind;
    std::string op_name;
    std::vector<int> inputs;
    int output = 0;
    Dims in_dims, out_dims;
    Dims second_dims;  // a broadcast operand's dimensions (mul)
    Window window;
    Fused fused = Fused::none;
    std::vector<float> weights, bias;
    int before[4] = {0, 0, 0, 0};
    std::vector<std::size_t> inner;
    std::size_t outer = 1;
    bool align_corners = false, half_pixel_centers = false;
};

struct Model::Graph {
    std::vector<Slot> tensors;
    std::vector<Step> steps;
    int input = 0;
    std::vector<int> outputs;
    // Activation memory: tensor t lives in buffer buffer_of[t] (-1 for
    // constants); a buffer is reused once every reader of its tensor has run.
    std::vector<int> buffer_of;
    std::vector<std::size_t> buffer_sizes;
};

namespace {

class Loader {
public:
    explicit Loader(std::string_view bytes) : graph_(std::make_unique<Model::Graph>()) {
        if (bytes.size() > MAX_MODEL_BYTES) throw ModelError("model file is larger than the limit");
        // Tables are read in place: they need the buffer aligned as a whole.
        if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) {
            aligned_.assign(bytes.size() / 8 + 1, 0);
            std::memcpy(aligned_.data(), bytes.data(), bytes.size());
            bytes = std::string_view(reinterpret_cast<const char*>(aligned_.data()), bytes.size());
        }
        root_ = sc::verify_model(bytes);
    }

    std::unique_ptr<Model::Graph> load() {
        const auto* graphs = sc::pointer<sc::Tables>(root_, sc::model::SUBGRAPHS);
        if (graphs == nullptr || graphs->size() != 1) throw ModelError("model must have exactly one subgraph");
        const sc::Table* graph = graphs->Get(0);
        read_tensors(graph);
        read_inputs_outputs(graph);
        const auto* ops = sc::pointer<sc::Tables>(graph, sc::subgraph::OPERATORS);
        if (ops != nullptr) {
            for (const sc::Table* op : *ops) read_operator(op);
        }
        for (int output : graph_->outputs) {
            if (!written_[static_cast<std::size_t>(output)]) throw ModelError("a model output is never written");
        }
        plan_buffers();
        return std::move(graph_);
    }

private:
    Slot& tensor(int index) { return graph_->tensors[static_cast<std::size_t>(index)]; }

    void read_tensors(const sc::Table* graph) {
        const auto* tensors = sc::pointer<sc::Tables>(graph, sc::subgraph::TENSORS);
        const auto* buffers = sc::pointer<sc::Tables>(root_, sc::model::BUFFERS);
        if (tensors == nullptr || tensors->size() == 0) throw ModelError("model has no tensors");
        if (tensors->size() > MAX_TENSORS) throw ModelError("model has more tensors than the limit");
        for (const sc::Table* table : *tensors) {
            Slot slot;
            const auto* name = sc::pointer<sc::String>(table, sc::tensor::NAME);
            slot.name = name ? name->str() : "";
            const auto* shape = sc::pointer<sc::Vector<std::int32_t>>(table, sc::tensor::SHAPE);
            if (shape == nullptr || shape->size() > 4) throw ModelError("tensor " + slot.name + ": rank above 4");
            std::size_t count = 1;
            for (std::int32_t dim : *shape) {
                if (dim < 1 || count * static_cast<std::size_t>(dim) > MAX_TENSOR_ELEMENTS) {
                    throw ModelError("tensor " + slot.name + ": invalid or too large shape");
                }
                count *= static_cast<std::size_t>(dim);
                slot.shape.push_back(dim);
            }
            slot.type = static_cast<sc::TensorType>(sc::scalar<std::int8_t>(table, sc::tensor::TYPE));
            const std::uint32_t buffer = sc::scalar<std::uint32_t>(table, sc::tensor::BUFFER);
            if (buffers == nullptr || buffer >= buffers->size()) {
                throw ModelError("tensor " + slot.name + ": buffer index out of range");
            }
            const auto* data = sc::pointer<sc::Vector<std::uint8_t>>(buffers->Get(buffer), sc::buffer::DATA);
            if (buffer != 0 && data != nullptr && data->size() > 0) read_constant(slot, *data, count);
            if (!slot.constant && slot.type != sc::TensorType::FLOAT32) {
                throw ModelError("tensor " + slot.name + ": type " + std::to_string(static_cast<int>(slot.type)) +
                                 " is not supported");
            }
            graph_->tensors.push_back(std::move(slot));
        }
        written_.assign(graph_->tensors.size(), false);
        for (std::size_t i = 0; i < written_.size(); ++i) written_[i] = graph_->tensors[i].constant;
    }

    static void read_constant(Slot& slot, const sc::Vector<std::uint8_t>& data, std::size_t count) {
        std::size_t width = 0;
        switch (slot.type) {
            case sc::TensorType::FLOAT32:
                width = 4;
                break;
            case sc::TensorType::FLOAT16:
                width = 2;
                break;
            case sc::TensorType::INT32:
                width = 4;
                break;
            default:
                throw ModelError("tensor " + slot.name + ": type " + std::to_string(static_cast<int>(slot.type)) +
                                 " is not supported");
        }
        if (data.size() != count * width) throw ModelError("tensor " + slot.name + ": data size does not fit shape");
        slot.constant = true;
        if (slot.type == sc::TensorType::FLOAT32) {
            slot.values.resize(count);
            std::memcpy(slot.values.data(), data.data(), data.size());
        } else if (slot.type == sc::TensorType::FLOAT16) {
            slot.half.resize(count);
            std::memcpy(slot.half.data(), data.data(), data.size());
        } else {
            slot.ints.resize(count);
            std::memcpy(slot.ints.data(), data.data(), data.size());
        }
    }

    void read_inputs_outputs(const sc::Table* graph) {
        const auto* inputs = sc::pointer<sc::Vector<std::int32_t>>(graph, sc::subgraph::INPUTS);
        const auto* outputs = sc::pointer<sc::Vector<std::int32_t>>(graph, sc::subgraph::OUTPUTS);
        if (inputs == nullptr || inputs->size() != 1) throw ModelError("model must have exactly one input");
        graph_->input = index_of(inputs->Get(0));
        if (tensor(graph_->input).constant) throw ModelError("model input is a constant");
        written_[static_cast<std::size_t>(graph_->input)] = true;
        if (outputs == nullptr || outputs->size() == 0) throw ModelError("model has no outputs");
        for (std::int32_t output : *outputs) graph_->outputs.push_back(index_of(output));
    }

    int index_of(std::int32_t index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= graph_->tensors.size()) {
            throw ModelError("tensor index out of range");
        }
        return index;
    }

    void read_operator(const sc::Table* op) {
        const auto* codes = sc::pointer<sc::Tables>(root_, sc::model::OPERATOR_CODES);
        const std::uint32_t code_index = sc::scalar<std::uint32_t>(op, sc::op::OPCODE_INDEX);
        if (codes == nullptr || code_index >= codes->size()) throw ModelError("operator code index out of range");
        const sc::Table* code_table = codes->Get(code_index);
        const std::int32_t code =
            std::max<std::int32_t>(sc::scalar<std::int8_t>(code_table, sc::operator_code::DEPRECATED_BUILTIN_CODE),
                                   sc::scalar<std::int32_t>(code_table, sc::operator_code::BUILTIN_CODE));
        Step step;
        step.op_name = sc::builtin_name(code);
        if (static_cast<sc::Builtin>(code) == sc::Builtin::CUSTOM) {
            const auto* custom = sc::pointer<sc::String>(code_table, sc::operator_code::CUSTOM_CODE);
            step.op_name = custom ? custom->str() : "CUSTOM";
        }
        const auto* inputs = sc::pointer<sc::Vector<std::int32_t>>(op, sc::op::INPUTS);
        const auto* outputs = sc::pointer<sc::Vector<std::int32_t>>(op, sc::op::OUTPUTS);
        if (inputs != nullptr) {
            for (std::int32_t input : *inputs) step.inputs.push_back(input == -1 ? -1 : index_of(input));
        }
        if (outputs == nullptr || outputs->size() != 1) fail(step, "must have exactly one output");
        step.output = index_of(outputs->Get(0));
        for (int input : step.inputs) {
            if (input >= 0 && !written_[static_cast<std::size_t>(input)])
                fail(step, "reads a tensor before it is written");
        }
        if (written_[static_cast<std::size_t>(step.output)]) fail(step, "writes a tensor that is already written");
        current_op_ = op;
        switch (static_cast<sc::Builtin>(code)) {
            case sc::Builtin::DEQUANTIZE:
                dequantize(step);
                break;
            case sc::Builtin::CONV_2D:
                convolution(step, false);
                break;
            case sc::Builtin::DEPTHWISE_CONV_2D:
                convolution(step, true);
                break;
            case sc::Builtin::MAX_POOL_2D:
                pool(step, Kind::max_pool);
                break;
            case sc::Builtin::AVERAGE_POOL_2D:
                pool(step, Kind::average_pool);
                break;
            case sc::Builtin::ADD:
                add(step);
                break;
            case sc::Builtin::MUL:
                mul(step);
                break;
            case sc::Builtin::LOGISTIC:
                unary(step, Kind::logistic);
                break;
            case sc::Builtin::HARD_SWISH:
                unary(step, Kind::hard_swish);
                break;
            case sc::Builtin::CUSTOM:
                if (step.op_name != TRANSPOSE_CONV_BIAS) fail(step, "custom operator is not supported");
                transpose_conv(step);
                break;
            case sc::Builtin::PRELU:
                prelu(step);
                break;
            case sc::Builtin::RELU:
                relu(step);
                break;
            case sc::Builtin::PAD:
                pad(step);
                break;
            case sc::Builtin::RESHAPE:
                reshape(step);
                break;
            case sc::Builtin::CONCATENATION:
                concatenation(step);
                break;
            case sc::Builtin::RESIZE_BILINEAR:
                resize_bilinear(step);
                break;
            default:
                throw ModelError("operator " + step.op_name + " is not supported");
        }
        written_[static_cast<std::size_t>(step.output)] = true;
    }

    [[noreturn]] static void fail(const Step& step, const std::string& why) {
        throw ModelError(step.op_name + ": " + why);
    }

    // Between low and high inputs, all present (-1 marks an absent optional
    // input, allowed only where optional_from says).
    static void want_inputs(const Step& step, std::size_t low, std::size_t high, std::size_t optional_from = 64) {
        if (step.inputs.size() < low || step.inputs.size() > high) fail(step, "wrong number of inputs");
        for (std::size_t i = 0; i < step.inputs.size(); ++i) {
            if (step.inputs[i] < 0 && i < optional_from) fail(step, "a required input is missing");
        }
    }

    // A float32 activation or constant operand.
    const Shape& operand(const Step& step, int index) {
        const Slot& slot = tensor(index);
        if (slot.type != sc::TensorType::FLOAT32) fail(step, "operand " + slot.name + " is not float32");
        return slot.shape;
    }

    // A float constant (weights, bias, slopes).
    const std::vector<float>& constant(const Step& step, int index) {
        const Slot& slot = tensor(index);
        if (!slot.constant || slot.type != sc::TensorType::FLOAT32) {
            fail(step, "operand " + slot.name + " must be a float constant");
        }
        return slot.values;
    }

    void check_output(const Step& step, const Shape& expected) {
        const Shape& declared = operand(step, step.output);
        if (declared != expected) {
            fail(step, "output shape " + shape_text(declared) + " does not match " + shape_text(expected));
        }
    }

    static Dims dims_of(const Step& step, const Shape& shape) {
        if (shape.size() != 4) fail(step, "needs a 4-D tensor, got " + shape_text(shape));
        return {shape[0], shape[1], shape[2], shape[3]};
    }

    const sc::Table* options(const Step& step, sc::OptionsType type, bool required) const {
        const auto actual =
            static_cast<sc::OptionsType>(sc::scalar<std::uint8_t>(current_op_, sc::op::BUILTIN_OPTIONS_TYPE));
        const sc::Table* table = sc::pointer<sc::Table>(current_op_, sc::op::BUILTIN_OPTIONS);
        if (table == nullptr || actual != type) {
            if (required) fail(step, "options are missing");
            return nullptr;
        }
        return table;
    }

    static Fused fused_of(const Step& step, std::int8_t value) {
        switch (static_cast<sc::Activation>(value)) {
            case sc::Activation::NONE:
                return Fused::none;
            case sc::Activation::RELU:
                return Fused::relu;
            case sc::Activation::RELU_N1_TO_1:
                return Fused::relu_n1_to_1;
            case sc::Activation::RELU6:
                return Fused::relu6;
        }
        fail(step, "fused activation " + std::to_string(value) + " is not supported");
    }

    // Fills the window's padding and returns the output extent on one axis.
    static int window_extent(const Step& step, std::int8_t padding, int size, int kernel, int stride, int& before) {
        if (kernel < 1 || stride < 1) fail(step, "invalid kernel or stride");
        if (static_cast<sc::Padding>(padding) == sc::Padding::SAME) {
            const int out = (size + stride - 1) / stride;
            const int total = std::max((out - 1) * stride + kernel - size, 0);
            before = total / 2;
            return out;
        }
        if (static_cast<sc::Padding>(padding) != sc::Padding::VALID) fail(step, "unknown padding");
        if (size < kernel) fail(step, "kernel larger than input");
        before = 0;
        return (size - kernel) / stride + 1;
    }

    void dequantize(Step& step) {
        want_inputs(step, 1, 1);
        Slot& in = tensor(step.inputs[0]);
        Slot& out = tensor(step.output);
        if (!in.constant || (in.type != sc::TensorType::FLOAT16 && in.type != sc::TensorType::FLOAT32)) {
            fail(step, "only constant float16 weights can be dequantised");
        }
        if (out.type != sc::TensorType::FLOAT32 || out.shape != in.shape) fail(step, "output does not match input");
        out.values = in.type == sc::TensorType::FLOAT32 ? in.values : std::vector<float>(in.half.size());
        for (std::size_t i = 0; i < in.half.size(); ++i) out.values[i] = half_to_float(in.half[i]);
        out.constant = true;
    }

    void convolution(Step& step, bool depthwise) {
        want_inputs(step, 2, 3, 2);  // the bias may be absent
        step.kind = depthwise ? Kind::depthwise : Kind::conv;
        step.in_dims = dims_of(step, operand(step, step.inputs[0]));
        const Shape filter_shape = operand(step, step.inputs[1]);
        const std::vector<float>& filter = constant(step, step.inputs[1]);
        const Dims filter_dims = dims_of(step, filter_shape);
        const sc::Table* opts =
            options(step, depthwise ? sc::OptionsType::DepthwiseConv2DOptions : sc::OptionsType::Conv2DOptions, true);
        const int out_channels = depthwise ? filter_dims.c : filter_dims.n;
        if (depthwise) {
            namespace o = sc::depthwise_options;
            if (filter_dims.n != 1 || filter_dims.c != step.in_dims.c ||
                sc::scalar<std::int32_t>(opts, o::DEPTH_MULTIPLIER, 1) != 1) {
                fail(step, "only depth multiplier 1 is supported");
            }
            read_window(step, opts, o::PADDING, o::STRIDE_W, o::STRIDE_H);
            refuse_dilation(step, opts, o::DILATION_W, o::DILATION_H);
            step.fused = fused_of(step, sc::scalar<std::int8_t>(opts, o::ACTIVATION));
        } else {
            namespace o = sc::conv_options;
            if (filter_dims.c != step.in_dims.c) fail(step, "filter channels do not match input");
            read_window(step, opts, o::PADDING, o::STRIDE_W, o::STRIDE_H);
            refuse_dilation(step, opts, o::DILATION_W, o::DILATION_H);
            step.fused = fused_of(step, sc::scalar<std::int8_t>(opts, o::ACTIVATION));
        }
        step.window.kernel_h = filter_dims.h;
        step.window.kernel_w = filter_dims.w;
        step.out_dims = {step.in_dims.n, 0, 0, out_channels};
        step.out_dims.h =
            window_extent(step, padding_, step.in_dims.h, filter_dims.h, step.window.stride_h, step.window.pad_top);
        step.out_dims.w =
            window_extent(step, padding_, step.in_dims.w, filter_dims.w, step.window.stride_w, step.window.pad_left);
        check_output(step, {step.out_dims.n, step.out_dims.h, step.out_dims.w, step.out_dims.c});

        step.bias.assign(static_cast<std::size_t>(out_channels), 0.0f);
        if (step.inputs.size() == 3 && step.inputs[2] >= 0) {
            const std::vector<float>& bias = constant(step, step.inputs[2]);
            if (bias.size() != step.bias.size()) fail(step, "bias size does not match output channels");
            step.bias = bias;
        }
        step.inputs.resize(2);  // the bias lives in the step
        if (depthwise) {
            step.weights = filter;  // already [kernel_h][kernel_w][channels]
            graph_->steps.push_back(std::move(step));
            return;
        }
        // [out][kh][kw][in] to [kh][kw][in][out, padded to whole tiles]: the
        // inner loop runs over output channels.
        const std::size_t taps = static_cast<std::size_t>(filter_dims.h) * filter_dims.w;
        const std::size_t in_channels = static_cast<std::size_t>(filter_dims.c);
        const std::size_t padded = static_cast<std::size_t>(conv_padded_channels(out_channels));
        step.weights.assign(taps * in_channels * padded, 0.0f);
        for (std::size_t o = 0; o < static_cast<std::size_t>(out_channels); ++o) {
            for (std::size_t t = 0; t < taps; ++t) {
                for (std::size_t c = 0; c < in_channels; ++c) {
                    step.weights[(t * in_channels + c) * padded + o] = filter[(o * taps + t) * in_channels + c];
                }
            }
        }
        graph_->steps.push_back(std::move(step));
    }

    void read_window(Step& step, const sc::Table* opts, sc::voffset_t padding, sc::voffset_t stride_w,
                     sc::voffset_t stride_h) {
        padding_ = sc::scalar<std::int8_t>(opts, padding);
        step.window.stride_w = sc::scalar<std::int32_t>(opts, stride_w);
        step.window.stride_h = sc::scalar<std::int32_t>(opts, stride_h);
    }

    void refuse_dilation(const Step& step, const sc::Table* opts, sc::voffset_t dilation_w, sc::voffset_t dilation_h) {
        if (sc::scalar<std::int32_t>(opts, dilation_w, 1) != 1 || sc::scalar<std::int32_t>(opts, dilation_h, 1) != 1) {
            fail(step, "dilation is not supported");
        }
    }

    void pool(Step& step, Kind kind) {
        namespace o = sc::pool_options;
        want_inputs(step, 1, 1);
        step.kind = kind;
        step.in_dims = dims_of(step, operand(step, step.inputs[0]));
        const sc::Table* opts = options(step, sc::OptionsType::Pool2DOptions, true);
        read_window(step, opts, o::PADDING, o::STRIDE_W, o::STRIDE_H);
        step.window.kernel_w = sc::scalar<std::int32_t>(opts, o::FILTER_W);
        step.window.kernel_h = sc::scalar<std::int32_t>(opts, o::FILTER_H);
        step.fused = fused_of(step, sc::scalar<std::int8_t>(opts, o::ACTIVATION));
        step.out_dims = step.in_dims;
        step.out_dims.h = window_extent(step, padding_, step.in_dims.h, step.window.kernel_h, step.window.stride_h,
                                        step.window.pad_top);
        step.out_dims.w = window_extent(step, padding_, step.in_dims.w, step.window.kernel_w, step.window.stride_w,
                                        step.window.pad_left);
        check_output(step, {step.out_dims.n, step.out_dims.h, step.out_dims.w, step.out_dims.c});
        graph_->steps.push_back(std::move(step));
    }

    void add(Step& step) {
        want_inputs(step, 2, 2);
        step.kind = Kind::add;
        const Shape& a = operand(step, step.inputs[0]);
        if (operand(step, step.inputs[1]) != a) fail(step, "operands of different shapes are not supported");
        if (const sc::Table* opts = options(step, sc::OptionsType::AddOptions, false)) {
            step.fused = fused_of(step, sc::scalar<std::int8_t>(opts, sc::add_options::ACTIVATION));
        }
        check_output(step, a);
        graph_->steps.push_back(std::move(step));
    }

    void mul(Step& step) {
        want_inputs(step, 2, 2);
        step.kind = Kind::mul;
        step.in_dims = dims_of(step, operand(step, step.inputs[0]));
        step.second_dims = dims_of(step, operand(step, step.inputs[1]));
        const Dims& a = step.in_dims;
        const Dims& b = step.second_dims;
        auto joined = [&](int x, int y) {
            if (x != y && x != 1 && y != 1) fail(step, "operand shapes cannot be broadcast");
            return std::max(x, y);
        };
        step.out_dims = {joined(a.n, b.n), joined(a.h, b.h), joined(a.w, b.w), joined(a.c, b.c)};
        if (const sc::Table* opts = options(step, sc::OptionsType::MulOptions, false)) {
            step.fused = fused_of(step, sc::scalar<std::int8_t>(opts, sc::mul_options::ACTIVATION));
        }
        check_output(step, {step.out_dims.n, step.out_dims.h, step.out_dims.w, step.out_dims.c});
        graph_->steps.push_back(std::move(step));
    }

    void unary(Step& step, Kind kind) {
        want_inputs(step, 1, 1);
        step.kind = kind;
        check_output(step, operand(step, step.inputs[0]));
        graph_->steps.push_back(std::move(step));
    }

    void transpose_conv(Step& step) {
        want_inputs(step, 3, 3);
        step.kind = Kind::transpose_conv;
        step.in_dims = dims_of(step, operand(step, step.inputs[0]));
        const Dims filter = dims_of(step, operand(step, step.inputs[1]));
        step.weights = constant(step, step.inputs[1]);
        step.bias = constant(step, step.inputs[2]);
        if (filter.c != step.in_dims.c) fail(step, "filter channels do not match input");
        if (step.bias.size() != static_cast<std::size_t>(filter.n)) fail(step, "bias size does not match output");
        const auto* custom = sc::pointer<sc::Vector<std::uint8_t>>(current_op_, sc::op::CUSTOM_OPTIONS);
        if (custom == nullptr || custom->size() != 3 * sizeof(std::int32_t)) fail(step, "options are missing");
        std::int32_t params[3];
        std::memcpy(params, custom->data(), sizeof(params));
        const int padding = params[0], stride_w = params[1], stride_h = params[2];
        if (stride_w < 1 || stride_h < 1 || stride_w > 64 || stride_h > 64) fail(step, "invalid stride");
        if (padding != 1 && padding != 2) fail(step, "unknown padding");
        step.window = {filter.h, filter.w, stride_h, stride_w, 0, 0};
        // SAME gives in * stride and pads the full extent symmetrically (the
        // extra cell after); VALID keeps every tap.
        auto extent = [&](int in, int kernel, int stride, int& before) {
            if (padding == 2) return (in - 1) * stride + kernel;
            const int out = in * stride;
            before = std::max((in - 1) * stride + kernel - out, 0) / 2;
            return out;
        };
        step.out_dims = {step.in_dims.n, extent(step.in_dims.h, filter.h, stride_h, step.window.pad_top),
                         extent(step.in_dims.w, filter.w, stride_w, step.window.pad_left), filter.n};
        check_output(step, {step.out_dims.n, step.out_dims.h, step.out_dims.w, step.out_dims.c});
        step.inputs.resize(1);  // weights and bias live in the step
        graph_->steps.push_back(std::move(step));
    }

    void prelu(Step& step) {
        want_inputs(step, 2, 2);
        step.kind = Kind::prelu;
        const Shape& in = operand(step, step.inputs[0]);
        const Shape& alpha_shape = operand(step, step.inputs[1]);
        step.weights = constant(step, step.inputs[1]);
        if (in.empty() || alpha_shape.empty() || alpha_shape.back() != in.back() ||
            step.weights.size() != static_cast<std::size_t>(in.back())) {
            fail(step, "slopes must be one per channel");
        }
        check_output(step, in);
        graph_->steps.push_back(std::move(step));
    }

    void relu(Step& step) {
        want_inputs(step, 1, 1);
        step.kind = Kind::relu;
        step.fused = Fused::relu;
        check_output(step, operand(step, step.inputs[0]));
        graph_->steps.push_back(std::move(step));
    }

    void pad(Step& step) {
        want_inputs(step, 2, 2);
        step.kind = Kind::pad;
        Shape in = operand(step, step.inputs[0]);
        const Slot& paddings = tensor(step.inputs[1]);
        if (!paddings.constant || paddings.type != sc::TensorType::INT32 ||
            paddings.shape != Shape{static_cast<int>(in.size()), 2}) {
            fail(step, "paddings must be a constant int32 [rank, 2]");
        }
        Shape out = in;
        for (std::size_t d = 0; d < in.size(); ++d) {
            const std::int32_t before = paddings.ints[2 * d], after = paddings.ints[2 * d + 1];
            if (before < 0 || after < 0 || before > 4096 || after > 4096) fail(step, "invalid padding");
            out[d] = in[d] + before + after;
            step.before[4 - in.size() + d] = before;
        }
        check_output(step, out);
        while (in.size() < 4) in.insert(in.begin(), 1), out.insert(out.begin(), 1);
        step.in_dims = dims_of(step, in);
        step.out_dims = dims_of(step, out);
        graph_->steps.push_back(std::move(step));
    }

    void reshape(Step& step) {
        want_inputs(step, 1, 2);
        step.kind = Kind::reshape;
        if (element_count(operand(step, step.inputs[0])) != element_count(operand(step, step.output))) {
            fail(step, "element counts differ");
        }
        step.inputs.resize(1);  // the new shape is the output tensor's
        graph_->steps.push_back(std::move(step));
    }

    void concatenation(Step& step) {
        want_inputs(step, 1, 64);
        step.kind = Kind::concatenation;
        const sc::Table* opts = options(step, sc::OptionsType::ConcatenationOptions, true);
        step.fused = fused_of(step, sc::scalar<std::int8_t>(opts, sc::concat_options::ACTIVATION));
        Shape out = operand(step, step.inputs[0]);
        const int rank = static_cast<int>(out.size());
        int axis = sc::scalar<std::int32_t>(opts, sc::concat_options::AXIS);
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) fail(step, "axis out of range");
        out[static_cast<std::size_t>(axis)] = 0;
        for (int input : step.inputs) {
            const Shape& shape = operand(step, input);
            if (static_cast<int>(shape.size()) != rank) fail(step, "operands of different ranks");
            for (int d = 0; d < rank; ++d) {
                if (d != axis && shape[static_cast<std::size_t>(d)] != out[static_cast<std::size_t>(d)]) {
                    fail(step, "operand shapes differ off the axis");
                }
            }
            out[static_cast<std::size_t>(axis)] += shape[static_cast<std::size_t>(axis)];
            step.inner.push_back(element_count(Shape(shape.begin() + axis, shape.end())));
        }
        step.outer = element_count(Shape(out.begin(), out.begin() + axis));
        check_output(step, out);
        graph_->steps.push_back(std::move(step));
    }

    void resize_bilinear(Step& step) {
        namespace o = sc::resize_options;
        want_inputs(step, 2, 2);
        step.kind = Kind::resize_bilinear;
        step.in_dims = dims_of(step, operand(step, step.inputs[0]));
        const Slot& size = tensor(step.inputs[1]);
        if (!size.constant || size.type != sc::TensorType::INT32 || size.shape != Shape{2}) {
            fail(step, "the size must be a constant int32 [2]");
        }
        if (size.ints[0] < 1 || size.ints[1] < 1 || size.ints[0] > 4096 || size.ints[1] > 4096) {
            fail(step, "invalid size");
        }
        if (const sc::Table* opts = options(step, sc::OptionsType::ResizeBilinearOptions, false)) {
            step.align_corners = sc::scalar<std::uint8_t>(opts, o::ALIGN_CORNERS) != 0;
            step.half_pixel_centers = sc::scalar<std::uint8_t>(opts, o::HALF_PIXEL_CENTERS) != 0;
        }
        if (step.align_corners && step.half_pixel_centers) fail(step, "aligned corners with half-pixel centres");
        step.out_dims = {step.in_dims.n, size.ints[0], size.ints[1], step.in_dims.c};
        check_output(step, {step.out_dims.n, step.out_dims.h, step.out_dims.w, step.out_dims.c});
        step.inputs.resize(1);  // the size lives in the step
        graph_->steps.push_back(std::move(step));
    }

    // Gives each activation a buffer, reusing those whose tensor is no longer read.
    void plan_buffers() {
        Model::Graph& g = *graph_;
        const std::size_t never = g.steps.size();
        std::vector<std::size_t> last_read(g.tensors.size(), 0);
        for (std::size_t i = 0; i < g.steps.size(); ++i) {
            for (int input : g.steps[i].inputs) last_read[static_cast<std::size_t>(input)] = i;
        }
        for (int output : g.outputs) last_read[static_cast<std::size_t>(output)] = never;
        g.buffer_of.assign(g.tensors.size(), -1);
        std::vector<int> free_buffers;
        auto take = [&](int tensor) {
            const std::size_t need = element_count(g.tensors[static_cast<std::size_t>(tensor)].shape);
            // The smallest free buffer that is large enough, else the largest one, grown.
            auto best = free_buffers.end();
            for (auto it = free_buffers.begin(); it != free_buffers.end(); ++it) {
                const std::size_t size = g.buffer_sizes[static_cast<std::size_t>(*it)];
                const std::size_t best_size =
                    best == free_buffers.end() ? 0 : g.buffer_sizes[static_cast<std::size_t>(*best)];
                const bool fits = size >= need, best_fits = best_size >= need;
                if (best == free_buffers.end() || (fits && (!best_fits || size < best_size)) ||
                    (!fits && !best_fits && size > best_size))
                    best = it;
            }
            int buffer;
            if (best == free_buffers.end()) {
                buffer = static_cast<int>(g.buffer_sizes.size());
                g.buffer_sizes.push_back(need);
            } else {
                buffer = *best;
                free_buffers.erase(best);
                std::size_t& size = g.buffer_sizes[static_cast<std::size_t>(buffer)];
                size = std::max(size, need);
            }
            g.buffer_of[static_cast<std::size_t>(tensor)] = buffer;
        };
        take(g.input);
        for (std::size_t i = 0; i < g.steps.size(); ++i) {
            take(g.steps[i].output);
            for (int input : g.steps[i].inputs) {
                const int buffer = g.buffer_of[static_cast<std::size_t>(input)];
                if (buffer >= 0 && last_read[static_cast<std::size_t>(input)] == i &&
                    std::find(free_buffers.begin(), free_buffers.end(), buffer) == free_buffers.end()) {
                    free_buffers.push_back(buffer);
                }
            }
        }
    }

    std::vector<std::uint64_t> aligned_;  // a copy of a file given at an unaligned address
    std::unique_ptr<Model::Graph> graph_;
    const sc::Table* root_ = nullptr;
    const sc::Table* current_op_ = nullptr;
    std::vector<bool> written_;
    std::int8_t padding_ = 0;
};

}  // namespace

Model::Model(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Model Model::load(std::string_view bytes) { return Model(Loader(bytes).load()); }

const Shape& Model::input_shape() const { return graph_->tensors[static_cast<std::size_t>(graph_->input)].shape; }
std::size_t Model::output_count() const { return graph_->outputs.size(); }
const Shape& Model::output_shape(std::size_t index) const {
    return graph_->tensors[static_cast<std::size_t>(graph_->outputs.at(index))].shape;
}

std::vector<Tensor> Model::run(const std::vector<float>& input) const {
    const Graph& g = *graph_;
    if (input.size() != element_count(input_shape())) throw ModelError("input size does not match the model");
    // Activations of this call only; every element is written before it is read.
    std::vector<std::unique_ptr<float[]>> buffers;
    for (std::size_t size : g.buffer_sizes) buffers.emplace_back(new float[size]);
    auto activation = [&](int index) -> float* {
        return buffers[static_cast<std::size_t>(g.buffer_of[static_cast<std::size_t>(index)])].get();
    };
    auto data = [&](int index) -> const float* {
        const Slot& slot = g.tensors[static_cast<std::size_t>(index)];
        return slot.constant ? slot.values.data() : activation(index);
    };
    std::copy(input.begin(), input.end(), activation(g.input));
    for (const Step& step : g.steps) {
        float* out = activation(step.output);
        const std::size_t count = element_count(g.tensors[static_cast<std::size_t>(step.output)].shape);
        const float* in = data(step.inputs[0]);
        switch (step.kind) {
            case Kind::conv:
                conv_2d(in, step.in_dims, step.weights.data(), step.bias.data(), step.out_dims, step.window, step.fused,
                        out);
                break;
            case Kind::depthwise:
                depthwise_conv_2d(in, step.in_dims, step.weights.data(), step.bias.data(), step.out_dims, step.window,
                                  step.fused, out);
                break;
            case Kind::max_pool:
                max_pool_2d(in, step.in_dims, step.out_dims, step.window, step.fused, out);
                break;
            case Kind::average_pool:
                average_pool_2d(in, step.in_dims, step.out_dims, step.window, step.fused, out);
                break;
            case Kind::add:
                add(in, data(step.inputs[1]), count, step.fused, out);
                break;
            case Kind::mul:
                mul(in, step.in_dims, data(step.inputs[1]), step.second_dims, step.out_dims, step.fused, out);
                break;
            case Kind::logistic:
                logistic(in, count, out);
                break;
            case Kind::hard_swish:
                hard_swish(in, count, out);
                break;
            case Kind::transpose_conv:
                transpose_conv_2d(in, step.in_dims, step.weights.data(), step.bias.data(), step.out_dims, step.window,
                                  out);
                break;
            case Kind::prelu:
                prelu(in, step.weights.data(), count, step.weights.size(), out);
                break;
            case Kind::relu:
                std::copy(in, in + count, out);
                apply_fused(out, count, Fused::relu);
                break;
            case Kind::pad:
                pad(in, step.in_dims, step.before, step.out_dims, out);
                break;
            case Kind::reshape:
                std::copy(in, in + count, out);
                break;
            case Kind::resize_bilinear:
                resize_bilinear(in, step.in_dims, step.out_dims, step.align_corners, step.half_pixel_centers, out);
                break;
            case Kind::concatenation: {
                std::vector<const float*> inputs;
                for (int index : step.inputs) inputs.push_back(data(index));
                concatenation(inputs, step.inner, step.outer, out);
                apply_fused(out, count, step.fused);
                break;
            }
        }
    }
    std::vector<Tensor> outputs;
    for (int index : g.outputs) {
        const float* values_of = data(index);
        const Shape& shape = g.tensors[static_cast<std::size_t>(index)].shape;
        outputs.push_back({shape, std::vector<float>(values_of, values_of + element_count(shape))});
    }
    return outputs;
}

}  // namespace fotaro::tflite

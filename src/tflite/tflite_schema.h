#pragma once
// The part of the TFLite flatbuffer schema the runtime reads, with the field
// numbers of the published schema (tensorflow/lite/schema/schema.fbs), read
// through flatbuffers' untyped Table. verify_model checks every table, vector
// and string reached through these fields before any of them is read.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fotaro::tflite::schema {

using flatbuffers::Offset;
using flatbuffers::String;
using flatbuffers::Table;
using flatbuffers::Vector;
using flatbuffers::voffset_t;

// The vtable slot of field number id.
constexpr voffset_t field(int id) { return static_cast<voffset_t>(4 + 2 * id); }

namespace model {
inline constexpr voffset_t OPERATOR_CODES = field(1), SUBGRAPHS = field(2), BUFFERS = field(4);
}
namespace operator_code {
inline constexpr voffset_t DEPRECATED_BUILTIN_CODE = field(0), CUSTOM_CODE = field(1), BUILTIN_CODE = field(3);
}
namespace subgraph {
inline constexpr voffset_t TENSORS = field(0), INPUTS = field(1), OUTPUTS = field(2), OPERATORS = field(3);
}
namespace tensor {
inline constexpr voffset_t SHAPE = field(0), TYPE = field(1), BUFFER = field(2), NAME = field(3);
}
namespace op {
// builtin_options is a union: its type takes field 3, its table field 4.
inline constexpr voffset_t OPCODE_INDEX = field(0), INPUTS = field(1), OUTPUTS = field(2),
                           BUILTIN_OPTIONS_TYPE = field(3), BUILTIN_OPTIONS = field(4), CUSTOM_OPTIONS = field(5);
}  // namespace op
namespace buffer {
inline constexpr voffset_t DATA = field(0);
}
namespace conv_options {  // Conv2DOptions
inline constexpr voffset_t PADDING = field(0), STRIDE_W = field(1), STRIDE_H = field(2), ACTIVATION = field(3),
                           DILATION_W = field(4), DILATION_H = field(5);
}
namespace depthwise_options {  // DepthwiseConv2DOptions
inline constexpr voffset_t PADDING = field(0), STRIDE_W = field(1), STRIDE_H = field(2), DEPTH_MULTIPLIER = field(3),
                           ACTIVATION = field(4), DILATION_W = field(5), DILATION_H = field(6);
}
namespace pool_options {  // Pool2DOptions
inline constexpr voffset_t PADDING = field(0), STRIDE_W = field(1), STRIDE_H = field(2), FILTER_W = field(3),
                           FILTER_H = field(4), ACTIVATION = field(5);
}
namespace concat_options {  // ConcatenationOptions
inline constexpr voffset_t AXIS = field(0), ACTIVATION = field(1);
}
namespace add_options {  // AddOptions
inline constexpr voffset_t ACTIVATION = field(0);
}
namespace mul_options {  // MulOptions
inline constexpr voffset_t ACTIVATION = field(0);
}
namespace resize_options {  // ResizeBilinearOptions; fields 0 and 1 are deprecated
inline constexpr voffset_t ALIGN_CORNERS = field(2), HALF_PIXEL_CENTERS = field(3);
}

// BuiltinOperator values.
enum class Builtin : std::int32_t {
    ADD = 0,
    AVERAGE_POOL_2D = 1,
    CONCATENATION = 2,
    CONV_2D = 3,
    DEPTHWISE_CONV_2D = 4,
    DEQUANTIZE = 6,
    LOGISTIC = 14,
    MAX_POOL_2D = 17,
    MUL = 18,
    RELU = 19,
    RESHAPE = 22,
    RESIZE_BILINEAR = 23,
    CUSTOM = 32,
    PAD = 34,
    PRELU = 54,
    HARD_SWISH = 117,
};
// TensorType values.
enum class TensorType : std::int8_t { FLOAT32 = 0, FLOAT16 = 1, INT32 = 2 };
// Padding and ActivationFunctionType values.
enum class Padding : std::int8_t { SAME = 0, VALID = 1 };
enum class Activation : std::int8_t { NONE = 0, RELU = 1, RELU_N1_TO_1 = 2, RELU6 = 3 };

// Field access on a verified table.
template <class T>
T scalar(const Table* table, voffset_t slot, T fallback = T{}) {
    return table->GetField<T>(slot, fallback);
}
template <class T>
const T* pointer(const Table* table, voffset_t slot) {
    return table->GetPointer<const T*>(slot);
}
using Tables = Vector<Offset<Table>>;

// The model's root table after checking the whole buffer; throws ModelError
// (tflite_model.h) naming what is wrong. bytes must start at an address
// aligned to 8.
const Table* verify_model(std::string_view bytes);

// BuiltinOptions union types of the options tables read.
enum class OptionsType : std::uint8_t {
    Conv2DOptions = 1,
    DepthwiseConv2DOptions = 2,
    Pool2DOptions = 5,
    ConcatenationOptions = 10,
    AddOptions = 11,
    ResizeBilinearOptions = 15,
    MulOptions = 21,
};

// Name of a BuiltinOperator value as the schema spells it, "operator <n>" for
// one not listed here.
std::string builtin_name(std::int32_t code);

}  // namespace fotaro::tflite::schema

#include "tflite/tflite_schema.h"

#include "tflite/tflite_model.h"

#include <array>

namespace fotaro::tflite::schema {
namespace {

// A verifier check: the first failure names the part that is malformed.
void require(bool ok, const char* what) {
    if (!ok) throw ModelError(std::string("malformed model file: ") + what);
}

template <class T>
void verify_scalar(flatbuffers::Verifier& verifier, const Table* table, voffset_t slot, const char* what) {
    require(table->VerifyField<T>(verifier, slot, sizeof(T)), what);
}

template <class T>
const Vector<T>* verify_vector(flatbuffers::Verifier& verifier, const Table* table, voffset_t slot, const char* what) {
    require(table->VerifyOffset(verifier, slot), what);
    const auto* vector = pointer<Vector<T>>(table, slot);
    require(verifier.VerifyVector(vector), what);
    return vector;
}

// Verifies the vector of tables at slot and calls each_table on every element.
template <class Each>
void verify_tables(flatbuffers::Verifier& verifier, const Table* table, voffset_t slot, const char* what,
                   Each each_table) {
    const Tables* tables = verify_vector<Offset<Table>>(verifier, table, slot, what);
    if (tables == nullptr) return;
    for (const Table* element : *tables) {
        require(element->VerifyTableStart(verifier), what);
        each_table(element);
        require(verifier.EndTable(), what);
    }
}

void verify_options(flatbuffers::Verifier& verifier, const Table* op) {
    verify_scalar<std::uint8_t>(verifier, op, op::BUILTIN_OPTIONS_TYPE, "operator options type");
    require(op->VerifyOffset(verifier, op::BUILTIN_OPTIONS), "operator options");
    const Table* options = pointer<Table>(op, op::BUILTIN_OPTIONS);
    if (options == nullptr) return;
    require(options->VerifyTableStart(verifier), "operator options");
    // Sizes of the fields read, in field order, for each options table.
    const char* layout = "";
    switch (static_cast<OptionsType>(scalar<std::uint8_t>(op, op::BUILTIN_OPTIONS_TYPE))) {
        case OptionsType::Conv2DOptions:
            layout = "144144";
            break;
        case OptionsType::DepthwiseConv2DOptions:
            layout = "1444144";
            break;
        case OptionsType::Pool2DOptions:
            layout = "144441";
            break;
        case OptionsType::ConcatenationOptions:
            layout = "41";
            break;
        case OptionsType::AddOptions:
        case OptionsType::MulOptions:
            layout = "1";
            break;
        case OptionsType::ResizeBilinearOptions:
            layout = "4411";
            break;
    }
    for (int id = 0; layout[id] != '\0'; ++id) {
        if (layout[id] == '1') {
            verify_scalar<std::int8_t>(verifier, options, field(id), "operator options");
        } else {
            verify_scalar<std::int32_t>(verifier, options, field(id), "operator options");
        }
    }
    require(verifier.EndTable(), "operator options");
}

}  // namespace

const Table* verify_model(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    require(bytes.size() >= 8 && bytes.size() < FLATBUFFERS_MAX_BUFFER_SIZE, "too short");
    flatbuffers::Verifier::Options options;
    options.max_depth = 16;
    options.max_tables = 100000;
    // Every scalar and offset must be aligned to its size within the buffer;
    // verify_model's caller passes a buffer that is aligned in memory.
    options.check_alignment = true;
    flatbuffers::Verifier verifier(data, bytes.size(), options);
    require(verifier.VerifyOffset(0) != 0, "root table");
    const Table* root = flatbuffers::GetRoot<Table>(data);
    require(root->VerifyTableStart(verifier), "root table");
    verify_tables(verifier, root, model::OPERATOR_CODES, "operator codes", [&](const Table* code) {
        verify_scalar<std::int8_t>(verifier, code, operator_code::DEPRECATED_BUILTIN_CODE, "operator code");
        require(code->VerifyOffset(verifier, operator_code::CUSTOM_CODE), "custom operator code");
        require(verifier.VerifyString(pointer<String>(code, operator_code::CUSTOM_CODE)), "custom operator code");
        verify_scalar<std::int32_t>(verifier, code, operator_code::BUILTIN_CODE, "operator code");
    });
    verify_tables(verifier, root, model::BUFFERS, "buffers", [&](const Table* buffer) {
        verify_vector<std::uint8_t>(verifier, buffer, buffer::DATA, "buffer data");
    });
    verify_tables(verifier, root, model::SUBGRAPHS, "subgraphs", [&](const Table* graph) {
        verify_tables(verifier, graph, subgraph::TENSORS, "tensors", [&](const Table* tensor) {
            verify_vector<std::int32_t>(verifier, tensor, tensor::SHAPE, "tensor shape");
            verify_scalar<std::int8_t>(verifier, tensor, tensor::TYPE, "tensor type");
            verify_scalar<std::uint32_t>(verifier, tensor, tensor::BUFFER, "tensor buffer");
            require(tensor->VerifyOffset(verifier, tensor::NAME), "tensor name");
            require(verifier.VerifyString(pointer<String>(tensor, tensor::NAME)), "tensor name");
        });
        verify_vector<std::int32_t>(verifier, graph, subgraph::INPUTS, "subgraph inputs");
        verify_vector<std::int32_t>(verifier, graph, subgraph::OUTPUTS, "subgraph outputs");
        verify_tables(verifier, graph, subgraph::OPERATORS, "operators", [&](const Table* op) {
            verify_scalar<std::uint32_t>(verifier, op, op::OPCODE_INDEX, "operator code index");
            verify_vector<std::int32_t>(verifier, op, op::INPUTS, "operator inputs");
            verify_vector<std::int32_t>(verifier, op, op::OUTPUTS, "operator outputs");
            verify_options(verifier, op);
            verify_vector<std::uint8_t>(verifier, op, op::CUSTOM_OPTIONS, "custom operator options");
        });
    });
    require(verifier.EndTable(), "root table");
    return root;
}

std::string builtin_name(std::int32_t code) {
    static constexpr std::array<const char*, 60> NAMES = {"ADD",
                                                          "AVERAGE_POOL_2D",
                                                          "CONCATENATION",
                                                          "CONV_2D",
                                                          "DEPTHWISE_CONV_2D",
                                                          "DEPTH_TO_SPACE",
                                                          "DEQUANTIZE",
                                                          "EMBEDDING_LOOKUP",
                                                          "FLOOR",
                                                          "FULLY_CONNECTED",
                                                          "HASHTABLE_LOOKUP",
                                                          "L2_NORMALIZATION",
                                                          "L2_POOL_2D",
                                                          "LOCAL_RESPONSE_NORMALIZATION",
                                                          "LOGISTIC",
                                                          "LSH_PROJECTION",
                                                          "LSTM",
                                                          "MAX_POOL_2D",
                                                          "MUL",
                                                          "RELU",
                                                          "RELU_N1_TO_1",
                                                          "RELU6",
                                                          "RESHAPE",
                                                          "RESIZE_BILINEAR",
                                                          "RNN",
                                                          "SOFTMAX",
                                                          "SPACE_TO_DEPTH",
                                                          "SVDF",
                                                          "TANH",
                                                          "CONCAT_EMBEDDINGS",
                                                          "SKIP_GRAM",
                                                          "CALL",
                                                          "CUSTOM",
                                                          "EMBEDDING_LOOKUP_SPARSE",
                                                          "PAD",
                                                          "UNIDIRECTIONAL_SEQUENCE_RNN",
                                                          "GATHER",
                                                          "BATCH_TO_SPACE_ND",
                                                          "SPACE_TO_BATCH_ND",
                                                          "TRANSPOSE",
                                                          "MEAN",
                                                          "SUB",
                                                          "DIV",
                                                          "SQUEEZE",
                                                          "UNIDIRECTIONAL_SEQUENCE_LSTM",
                                                          "STRIDED_SLICE",
                                                          "BIDIRECTIONAL_SEQUENCE_RNN",
                                                          "EXP",
                                                          "TOPK_V2",
                                                          "SPLIT",
                                                          "LOG_SOFTMAX",
                                                          "DELEGATE",
                                                          "BIDIRECTIONAL_SEQUENCE_LSTM",
                                                          "CAST",
                                                          "PRELU",
                                                          "MAXIMUM",
                                                          "ARG_MAX",
                                                          "MINIMUM",
                                                          "LESS",
                                                          "NEG"};
    if (code >= 0 && static_cast<std::size_t>(code) < NAMES.size()) return NAMES[static_cast<std::size_t>(code)];
    if (code == static_cast<std::int32_t>(Builtin::HARD_SWISH)) return "HARD_SWISH";
    return "operator " + std::to_string(code);
}

}  // namespace fotaro::tflite::schema

#pragma once
// A small interpreter for float TFLite models: the operators of the face
// detectors, the face-mesh model and the selfie segmentation model (CONV_2D,
// DEPTHWISE_CONV_2D, PRELU, RELU, ADD, MUL, MAX_POOL_2D, AVERAGE_POOL_2D, PAD,
// RESHAPE, CONCATENATION, RESIZE_BILINEAR, LOGISTIC, HARD_SWISH, the custom
// Convolution2DTransposeBias, and DEQUANTIZE of float16 weights).
// Loading checks the whole file and every operator's shapes, dequantises and
// lays out the weights once; anything else (another operator, tensor type or
// a shape that does not fit) refuses the model with its name. A loaded model is
// read-only: run may be called from several threads at once, each call with
// activations of its own, and spreads its larger operators over the cores.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fotaro::tflite {

class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Limits checked while loading a file from outside.
inline constexpr std::size_t MAX_MODEL_BYTES = 64u << 20;
inline constexpr std::size_t MAX_TENSOR_ELEMENTS = 16u << 20;
inline constexpr std::size_t MAX_TENSORS = 10000;

using Shape = std::vector<int>;

std::size_t element_count(const Shape& shape);

struct Tensor {
    Shape shape;
    std::vector<float> values;
};

class Model {
public:
    // Throws ModelError naming the first problem.
    static Model load(std::string_view bytes);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    const Shape& input_shape() const;
    std::size_t output_count() const;
    const Shape& output_shape(std::size_t index) const;

    // Runs the model on input (input_shape's element count, row-major float32)
    // and returns every output. Throws ModelError when input has another size.
    std::vector<Tensor> run(const std::vector<float>& input) const;

    struct Graph;

private:
    explicit Model(std::unique_ptr<Graph> graph);
    std::unique_ptr<Graph> graph_;
};

}  // namespace fotaro::tflite

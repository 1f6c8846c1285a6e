// The element-wise kernels of the reference set: plain scalar code (SSE2 on x86-64), multiply and add rounded apart.
#include <cstddef>

#include "engine/kernels/kernel_table.hpp"
#include "engine/lane_sum.hpp"

namespace moravex::engine::kernels::reference {

namespace {

inline float madd(float a, float b, float c) { return a * b + c; }
constexpr int kLanes = 8;
// The smallest inputs at which the rational forms reach +-1 (sigmoid: 1).
constexpr float kSigmoidCutoff = 15.6437711715698242f;
constexpr float kTanhClamp = 7.90531110763549805f;
constexpr const char* kSetName = "reference";
constexpr int kPanelWidth = 16;
constexpr int kVectorWidth = 1;
// No vectors of its own: every element takes the plain form.
int tanh_vectors(float*, int) { return 0; }
int lstm_row_vectors(float*, float*, float*, float*, const float*, int) { return 0; }
int gru_row_vectors(float*, float*, const float*, const float*, int) { return 0; }
int lstm_backward_row_vectors(float*, const float*, float*, const float*, const float*, const float*, int) {
    return 0;
}

}  // namespace

#include "engine/kernels/pointwise_set.inc"

}  // namespace moravex::engine::kernels::reference

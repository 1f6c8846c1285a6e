// The element-wise kernels of the avx512 set: -mavx512f -mavx512vl -mavx512dq -mavx512bw -mfma: the loops run on zmm, multiply-adds fused.
#include <cstddef>

#include "engine/kernels/kernel_table.hpp"
#include "engine/lane_sum.hpp"

namespace moravex::engine::kernels::avx512 {

namespace {

inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
constexpr int kLanes = 16;
// The smallest inputs at which the rational forms reach +-1 (sigmoid: 1).
constexpr float kSigmoidCutoff = 15.7243833541870117f;
constexpr float kTanhClamp = 7.99881172180175781f;
constexpr const char* kSetName = "avx512";
constexpr int kPanelWidth = 32;
constexpr int kVectorWidth = 16;

}  // namespace

#include "engine/kernels/pointwise_set.inc"

}  // namespace moravex::engine::kernels::avx512

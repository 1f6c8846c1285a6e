// The element-wise kernels of the avx2 set: -mavx2 -mfma: the loops run on ymm, multiply-adds fused.
#include <cstddef>

#include "engine/kernels/kernel_table.hpp"
#include "engine/lane_sum.hpp"

namespace moravex::engine::kernels::avx2 {

namespace {

inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
constexpr int kLanes = 8;
// The smallest inputs at which the rational forms reach +-1 (sigmoid: 1).
constexpr float kSigmoidCutoff = 15.7243833541870117f;
constexpr float kTanhClamp = 7.99881172180175781f;
constexpr const char* kSetName = "avx2";
constexpr int kPanelWidth = 16;
constexpr int kVectorWidth = 8;

}  // namespace

#include "engine/kernels/pointwise_set.inc"

}  // namespace moravex::engine::kernels::avx2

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
int column_sum_vectors(float*, const float*, int, int) { return 0; }
// The time-major transposes stay with time_major.hpp's loops.
bool time_major_tiles_forward(float*, const float*, const float*, float, int, int, int) { return false; }
bool time_major_tiles_backward(float*, const float*, const float*, float, int, int, int) { return false; }
// The conv's weight gradient stays with the gemm.
bool conv_weight_columns(float*, const float*, const float*, int, int, int) { return false; }
int lstm_row_vectors(float*, float*, float*, float*, const float*, int) { return 0; }
bool lstm_rows_staggered(float*, float*, float*, float*, const float*, int, int) { return false; }
int gru_row_vectors(float*, float*, const float*, const float*, int) { return 0; }
int lstm_backward_row_vectors(float*, const float*, float*, const float*, const float*, const float*, int) {
    return 0;
}

// lane_sum's eight double lanes and eight float terms as plain arrays
// (batch_norm.inc), and the channels summed side by side.
struct Lanes8 {
    double v[8] = {};
};
struct Floats8 {
    float v[8];
};
constexpr int kSideBySide = 2;
inline Floats8 load8(const float* x) {
    Floats8 f;
    for (int j = 0; j < 8; ++j) f.v[j] = x[j];
    return f;
}
inline Floats8 minus(Floats8 a, float b) {
    for (float& v : a.v) v -= b;
    return a;
}
inline Floats8 times(Floats8 a, const Floats8& b) {
    for (int j = 0; j < 8; ++j) a.v[j] *= b.v[j];
    return a;
}
inline Floats8 plus(Floats8 a, const Floats8& b) {
    for (int j = 0; j < 8; ++j) a.v[j] += b.v[j];
    return a;
}
inline Floats8 zero8() { return Floats8{}; }
inline void store8(float* out, const Floats8& f) {
    for (int j = 0; j < 8; ++j) out[j] = f.v[j];
}
inline void widen_add(Lanes8& lanes, const Floats8& terms) {
    for (int j = 0; j < 8; ++j) lanes.v[j] += static_cast<double>(terms.v[j]);
}
inline void store_lanes(double* out, const Lanes8& lanes) {
    for (int j = 0; j < 8; ++j) out[j] = lanes.v[j];
}
inline void widen_square_add(Lanes8& lanes, const Floats8& terms) {
    for (int j = 0; j < 8; ++j) lanes.v[j] += static_cast<double>(terms.v[j]) * terms.v[j];
}

}  // namespace

#include "engine/kernels/pointwise_set.inc"

}  // namespace moravex::engine::kernels::reference

// The table of one instruction set's kernels: plain types only, as the
// per-instruction-set files include it (see kernel_set.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace moravex::engine::kernels {

// The scalar factors of one Adam step (see adam.hpp), in float32 as torch
// hands them to its kernels.
struct AdamFactors {
    float decay;           // weight_decay
    bool use_decay;        // weight_decay != 0
    float beta1, one_minus_beta1;
    float beta2, one_minus_beta2;
    float correction2_sqrt;  // sqrt(1 - beta2^t)
    float eps;
    float neg_step_size;   // -lr / (1 - beta1^t)
    float grad_scale;      // the clipping's coefficient, applied to each gradient first (1: none)
};

// The B operand of gemm: column panels (ld 0, see pack_b), or a row-major
// B with rows of ld floats where that layout serves as it is.
struct PackedB {
    const float* data;
    std::ptrdiff_t ld;
};

// What a gemm adds its product to, element (m, n) at data[m * ld + n]:
// C itself (ld = ldc), a row for every row (ld = 0), or nothing (nullptr).
struct Addend {
    const float* data;
    std::ptrdiff_t ld;
    Addend at(int m, int n) const { return {data ? data + m * ld + n : nullptr, ld}; }
};

struct KernelSet {
    const char* name;  // "reference", "avx2", "avx512"

    // Packed B operands are column panels of `panel_width` columns, k-major
    // inside a panel (pack_b in gemm_pack.hpp); the last panel is narrowed to
    // the remaining columns rounded up to `vector_width`, zero padded.
    int panel_width;
    int vector_width;

    // C (M, N) = [C +] A (M, K) * B: A's element (m, k) at a[m * a_row +
    // k * a_col] (either stride may be 1, so A^T needs no packing), B from
    // pack_b, C row-major with row stride ldc.
    void (*gemm)(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
                 const PackedB& b, int M, int N, int K, bool accumulate);

    // C (M, N) = row + A (M, K) * B, the row (N) added to each row of the
    // product as gemm adds C: the bias of the input projection, without
    // first copying it into every row of C.
    void (*gemm_add_row)(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
                         const PackedB& b, int M, int N, int K, const float* row);

    // C (M, N) = A (M, K) * B and sums (N) = B's column sums (0 + its K rows
    // in order, as column_sums), B row-major in place (ld != 0), in one pass
    // over B: false, and nothing done, for a set (or a packed B) without it.
    bool (*gemm_column_sums)(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
                             const PackedB& b, int M, int N, int K, float* sums);

    // Two products of one A side by side, in one pass over A: C0 (M, N0) =
    // A B0 and C1 (M, N1) = [C1 +] A B1, B0 and B1 row-major in place (rows
    // ld0 and ld1 apart), each element 0 (or C1's) + its products in the
    // order of k, as gemm: an LSTM step's d_h and its rows of d_seq, both
    // from its d_gates. C1's narrow product alone would leave a broadcast of
    // A per multiply-add. false, and nothing done, for shapes (or a set)
    // its tiles do not cover.
    bool (*gemm_pair)(float* c0, std::ptrdiff_t ldc0, float* c1, std::ptrdiff_t ldc1, const float* a,
                      std::ptrdiff_t a_row, std::ptrdiff_t a_col, const float* b0, std::ptrdiff_t ld0, int N0,
                      const float* b1, std::ptrdiff_t ld1, int N1, int M, int K, bool accumulate1);

    // y (N) = [y +] W (N, K) x (K), W row-major and unpacked: the hidden
    // product of a batch of one, where packing would cost more than it saves.
    void (*gemv)(float* y, const float* w, const float* x, int N, int K, bool accumulate);

    // Gate math of one time step over B rows; gate blocks are (B, G*H) with
    // the gates in torch's order. See recurrent_cells.hpp for the buffers.
    void (*rnn_forward)(float* h, int B, int H);
    void (*rnn_backward)(float* d_gates, const float* d_h, const float* h, int B, int H);
    void (*lstm_forward)(float* h, float* c, float* c_tanh, float* gates, const float* c_prev, int B, int H);
    void (*lstm_backward)(float* d_gates, const float* d_h, float* d_c, const float* gates, const float* c_tanh,
                          const float* c_prev, int B, int H);
    void (*gru_forward)(float* h, float* gates, const float* hidden_n, const float* h_prev, int B, int H);
    void (*gru_backward)(float* d_gates, float* d_hidden_gates, float* d_h, const float* gates,
                         const float* hidden_n, const float* h_prev, int B, int H);

    // Adam over the flat arrays, and the two halves of gradient clipping:
    // the sum of squares (in double over eight lanes, the same order in every
    // set) and the scaling.
    void (*adam)(float* param, const float* grad, float* m, float* v, std::size_t n, const AdamFactors& f);
    double (*sum_squares)(const float* x, std::size_t n);
    // two tensors' sum_squares side by side: out[0] of x (nx), out[1] of y (ny)
    void (*sum_squares_pair)(double* out, const float* x, std::size_t nx, const float* y, std::size_t ny);
    void (*scale)(float* x, std::size_t n, float factor);

    // The front end. Sums run over eight double lanes, the same order in
    // every set, of float terms: x; (x - mean)^2; (x - mean) * g; each of
    // `rows` rows of n at x + r * n (and g + r * n) into out[r], several
    // rows side by side, where one alone waits on its adds' latency.
    void (*row_sums)(double* out, const float* x, std::size_t n, int rows);
    void (*row_squared_deviations)(double* out, const float* x, std::size_t n, int rows, const float* means);
    // the sums of g and of (x - mean) * g in one pass
    void (*row_sums_and_centered_dots)(double* sums, double* dots, const float* x, const float* g, std::size_t n,
                                       int rows, const float* means);
    // out = relu(in * alpha + beta): the batch norm in both modes and the
    // ReLU after it in one pass
    void (*affine_relu)(float* out, const float* in, std::size_t n, float alpha, float beta);
    // d_in = (d_out - grad_mean - (x - mean) * k) * scale (batch norm
    // backward); the gradients' first writer, as the next two are theirs
    void (*batch_norm_input_gradient)(float* d_in, const float* d_out, const float* x, std::size_t n,
                                      float grad_mean, float mean, float k, float scale);
    void (*relu_forward)(float* out, const float* in, std::size_t n);
    void (*relu_backward)(float* d_in, const float* d_out, const float* out, std::size_t n);
    // The second dropout, x * (mask * scale) with the mask's 0 or 1 draws,
    // and its backward, d_in += d_out * (mask * scale); the head's backward,
    // adding into d_in (B, F), d_weight (F) and d_bias (1) window after
    // window (kernels/head_passes.inc).
    void (*dropout_forward)(float* out, const float* in, const float* mask, float scale, std::size_t n);
    void (*dropout_backward)(float* d_in, const float* d_out, const float* mask, float scale, std::size_t n);
    void (*linear_backward)(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                            const float* weight, int B, int F);
    // out, argmax (count) of count consecutive windows of P from x; argmax
    // indexes the whole input, first + the position in x
    void (*max_pool_run)(float* out, int32_t* argmax, const float* x, int32_t first, int count, int P);
    // d_in (rows, L) of the ReLU output from d_out (rows, T) of the max-pool
    // of windows of P, argmax (rows, T) indexing the whole input
    void (*pool_relu_backward)(float* d_in, const float* d_out, const float* out, const int32_t* argmax, int rows,
                               int L, int T, int P);
    // The conv: out (C, N) = bias + weight (C, K) cols (K, N), each element
    // bias + (0 + the taps' products in order), the bits of the gemm onto a
    // bias-filled out, and (sums not nullptr) sums (C) = each row of out as
    // row_sums sums it, the batch norm's first pass (true: taken); and
    // out[r] += the lane sum (lane_sum.hpp's order, in float) of each of
    // `rows` rows of n at x + r * n: the bias gradient.
    bool (*conv_forward)(float* out, const float* cols, const float* weight, const float* bias, int C, int N, int K,
                         double* sums);
    void (*row_lane_sums)(float* out, const float* x, std::size_t n, int rows);
    // d_weight (C, K) += d_out (C, N) cols (K, N)^T, the bits of the gemm
    // (each element's products in the order of n, onto +0): false, and
    // nothing written, for a shape (or a set) the set's columns do not cover.
    bool (*conv_weight_gradient)(float* d_weight, const float* d_out, const float* cols, int C, int N, int K);
    // sums (cols) = column sums of m (rows, cols), rows in order
    void (*column_sums)(float* sums, const float* m, int rows, int cols);
    // time_major.hpp's transposes on the set's own tiles: false, and nothing
    // written, for a shape (or a set) they do not cover; the same bits.
    bool (*time_major_forward)(float* seq, const float* in, const float* mask, float scale, int B, int C, int T);
    bool (*time_major_backward)(float* d_in, const float* d_seq, const float* mask, float scale, int B, int C,
                                int T);

    // For the benchmark only: `rounds` rounds of `chains` independent FMA
    // chains in registers; returns the floating-point operations done, 0
    // for a chain count the set does not offer (1, 2, 4, 6, ... as its
    // registers allow). The peak is found by trying the counts: the chains
    // needed are the FMA latency times the FMA pipes of the core.
    double (*fma_burst)(long rounds, int chains);
};

}  // namespace moravex::engine::kernels

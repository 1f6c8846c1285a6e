// NumPy's summation order for a contiguous float64 array (np.add.reduce,
// np.sum, np.mean), over values produced on the fly, so that sums of derived
// quantities match NumPy's bit for bit without building temporaries. K sums
// are carried together in one pass; each follows exactly the order NumPy
// would use for it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace moravex::metrics {

template <std::size_t K>
using Sums = std::array<double, K>;

template <std::size_t K>
using Lanes = double[K][8];

// term(i, lanes) fills lanes[k][j] with value k of element i + j, j < 8;
// term(i) returns the K values of element i alone. Every element is asked
// for exactly once, in increasing order.
template <std::size_t K, typename Term>
Sums<K> pairwise_sum(std::size_t begin, std::size_t n, const Term& term) {
    constexpr std::size_t block = 128;  // NumPy's PW_BLOCKSIZE
    Sums<K> res{};
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            const Sums<K> v = term(begin + i);
            for (std::size_t k = 0; k < K; ++k) res[k] += v[k];
        }
        return res;
    }
    if (n <= block) {
        // r[k][j]: the eight running sums of NumPy's unrolled loop, lane j.
        alignas(64) Lanes<K> r;
        term(begin, r);
        alignas(64) Lanes<K> v;
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            term(begin + i, v);
            for (std::size_t k = 0; k < K; ++k) {
                for (std::size_t j = 0; j < 8; ++j) r[k][j] += v[k][j];
            }
        }
        for (std::size_t k = 0; k < K; ++k) {
            res[k] = ((r[k][0] + r[k][1]) + (r[k][2] + r[k][3])) + ((r[k][4] + r[k][5]) + (r[k][6] + r[k][7]));
        }
        for (; i < n; ++i) {
            const Sums<K> one = term(begin + i);
            for (std::size_t k = 0; k < K; ++k) res[k] += one[k];
        }
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    const Sums<K> left = pairwise_sum<K>(begin, n2, term);
    const Sums<K> right = pairwise_sum<K>(begin + n2, n - n2, term);
    for (std::size_t k = 0; k < K; ++k) res[k] = left[k] + right[k];
    return res;
}

// NumPy reduces in buffers of its default buffer size (8192 elements):
// pairwise within each buffer, the buffers' sums added one after another.
inline constexpr std::size_t kReduceBuffer = 8192;

template <std::size_t K, typename Term>
Sums<K> numpy_sum(std::size_t n, const Term& term) {
    Sums<K> total{};
    for (std::size_t begin = 0; begin < n; begin += kReduceBuffer) {
        const Sums<K> part = pairwise_sum<K>(begin, std::min(kReduceBuffer, n - begin), term);
        for (std::size_t k = 0; k < K; ++k) total[k] += part[k];
    }
    return total;
}

}  // namespace moravex::metrics

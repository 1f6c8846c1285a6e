// NumPy's pairwise summation (the order np.add.reduce uses for a contiguous
// float64 array), over values produced on the fly, so that sums of derived
// quantities match NumPy's without building temporaries. K sums are carried
// together in one pass; each follows exactly the order NumPy would use for it.
#pragma once

#include <array>
#include <cstddef>

namespace cnnrnn::metrics {

template <std::size_t K>
using Sums = std::array<double, K>;

// term(i) returns the K values of element i.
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
        double r[8][K];
        for (std::size_t j = 0; j < 8; ++j) {
            const Sums<K> v = term(begin + j);
            for (std::size_t k = 0; k < K; ++k) r[j][k] = v[k];
        }
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                const Sums<K> v = term(begin + i + j);
                for (std::size_t k = 0; k < K; ++k) r[j][k] += v[k];
            }
        }
        for (std::size_t k = 0; k < K; ++k) {
            res[k] = ((r[0][k] + r[1][k]) + (r[2][k] + r[3][k])) + ((r[4][k] + r[5][k]) + (r[6][k] + r[7][k]));
        }
        for (; i < n; ++i) {
            const Sums<K> v = term(begin + i);
            for (std::size_t k = 0; k < K; ++k) res[k] += v[k];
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

}  // namespace cnnrnn::metrics

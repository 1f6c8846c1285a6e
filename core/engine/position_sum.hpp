// Sum of term(b, l) over a batch of short rows. A single running sum is
// bound by the add latency; partial sums per position l are independent
// across b, so they vectorise without reassociating any of them.
#pragma once

#include <algorithm>

namespace cnnrnn::engine {

template <typename Acc, typename Term>
Acc position_sum(int B, int L, Term term) {
    constexpr int kChunk = 64;
    Acc total = 0;
    for (int l0 = 0; l0 < L; l0 += kChunk) {
        const int n = std::min(kChunk, L - l0);
        Acc part[kChunk] = {};
        for (int b = 0; b < B; ++b) {
            for (int l = 0; l < n; ++l) part[l] += static_cast<Acc>(term(b, l0 + l));
        }
        for (int l = 0; l < n; ++l) total += part[l];
    }
    return total;
}

}  // namespace cnnrnn::engine

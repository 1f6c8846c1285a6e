// Sum of term(i), i in [0, n), over eight independent lanes: one running
// sum is bound by the add latency, while the lanes vectorise without
// reassociating any single one of them.
#pragma once

namespace cnnrnn::engine {

template <typename Acc, typename Term>
Acc lane_sum(int n, Term term) {
    constexpr int kLanes = 8;
    Acc lane[kLanes] = {};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int j = 0; j < kLanes; ++j) lane[j] += static_cast<Acc>(term(i + j));
    }
    for (int j = 0; i < n; ++i, ++j) lane[j] += static_cast<Acc>(term(i));
    Acc total = 0;
    for (Acc v : lane) total += v;
    return total;
}

}  // namespace cnnrnn::engine

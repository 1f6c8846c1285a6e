// The engine's one lane sum: the sum of term(i), i in [0, n), over eight
// independent lanes (lane j takes the terms i = j mod 8), then the lanes in
// order. One running sum is bound by the add latency, while the lanes
// vectorise without reassociating any single one of them, and the result
// is the same whatever the vector width, so every kernel set sums alike.
//
// Internal linkage on purpose: the per-instruction-set kernel files use it
// too, and each must keep its own copy (see kernels/kernel_set.hpp).
#pragma once

#include <cstddef>
#include <utility>

namespace moravex::engine {
namespace {

template <typename Acc, typename Term>
Acc lane_sum(std::size_t n, Term term) {
    constexpr std::size_t kLanes = 8;
    Acc lane[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) lane[j] += static_cast<Acc>(term(i + j));
    }
    for (std::size_t j = 0; i < n; ++i, ++j) lane[j] += static_cast<Acc>(term(i));
    Acc total = 0;
    for (Acc v : lane) total += v;
    return total;
}

// Two lane sums over the same i in one pass, each in lane_sum's order.
template <typename Acc, typename TermA, typename TermB>
std::pair<Acc, Acc> lane_sum2(std::size_t n, TermA term_a, TermB term_b) {
    constexpr std::size_t kLanes = 8;
    Acc a[kLanes] = {}, b[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            a[j] += static_cast<Acc>(term_a(i + j));
            b[j] += static_cast<Acc>(term_b(i + j));
        }
    }
    for (std::size_t j = 0; i < n; ++i, ++j) {
        a[j] += static_cast<Acc>(term_a(i));
        b[j] += static_cast<Acc>(term_b(i));
    }
    Acc total_a = 0, total_b = 0;
    for (std::size_t j = 0; j < kLanes; ++j) {
        total_a += a[j];
        total_b += b[j];
    }
    return {total_a, total_b};
}

}  // namespace
}  // namespace moravex::engine

#include "forecast_metrics.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "pairwise_sum.hpp"

namespace moravex::metrics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// MAPE leaves out real values of magnitude at most the machine epsilon (and NaN).
inline bool valid_for_mape(double real) { return std::fabs(real) > DBL_EPSILON; }

// Sums of a, b, |err| and err^2, and the count of positions valid for MAPE.
struct FirstPassTerm {
    const double* real;
    const double* forecast;

    Sums<5> operator()(std::size_t i) const {
        const double err = real[i] - forecast[i];
        return {real[i], forecast[i], std::fabs(err), err * err, valid_for_mape(real[i]) ? 1.0 : 0.0};
    }
    void operator()(std::size_t i, Lanes<5>& v) const {
        const double* a = real + i;
        const double* b = forecast + i;
        for (std::size_t j = 0; j < 8; ++j) {
            const double err = a[j] - b[j];
            v[0][j] = a[j];
            v[1][j] = b[j];
            v[2][j] = std::fabs(err);
            v[3][j] = err * err;
            v[4][j] = valid_for_mape(a[j]) ? 1.0 : 0.0;
        }
    }
};

// Centred sums of squares of a and b and their cross product; with
// `with_ratio`, also the sum of |err / a| (used when every position is valid,
// so that the compacted sequence is the whole one).
template <bool with_ratio>
struct CentredTerm {
    static constexpr std::size_t K = with_ratio ? 4 : 3;
    const double* real;
    const double* forecast;
    double mean_real;
    double mean_forecast;

    Sums<K> operator()(std::size_t i) const {
        const double da = real[i] - mean_real;
        const double db = forecast[i] - mean_forecast;
        Sums<K> out;
        out[0] = da * da;
        out[1] = db * db;
        out[2] = da * db;
        if constexpr (with_ratio) out[3] = std::fabs((real[i] - forecast[i]) / real[i]);
        return out;
    }
    void operator()(std::size_t i, Lanes<K>& v) const {
        const double* a = real + i;
        const double* b = forecast + i;
        for (std::size_t j = 0; j < 8; ++j) {
            const double da = a[j] - mean_real;
            const double db = b[j] - mean_forecast;
            v[0][j] = da * da;
            v[1][j] = db * db;
            v[2][j] = da * db;
            if constexpr (with_ratio) v[3][j] = std::fabs((a[j] - b[j]) / a[j]);
        }
    }
};

// The ratios |err / a| of the valid positions as a sequence of their own,
// the compacted array err[valid] / a[valid] without building it: a cursor
// walks the data as pairwise_sum asks for the compacted elements, which it
// does once each, in increasing order.
struct CompactedRatioTerm {
    const double* real;
    const double* forecast;
    std::size_t* next;  // data position from which the next valid element is searched

    static double ratio(const double* a, const double* b, std::size_t i) { return std::fabs((a[i] - b[i]) / a[i]); }

    Sums<1> operator()(std::size_t) const {
        std::size_t i = *next;
        while (!valid_for_mape(real[i])) ++i;
        *next = i + 1;
        return {ratio(real, forecast, i)};
    }
    void operator()(std::size_t k, Lanes<1>& v) const {
        const std::size_t i = *next;
        const double* a = real + i;
        const double* b = forecast + i;
        // The usual case, eight valid positions in a row, in one vector loop;
        // the lanes are made again one by one when a position is left out.
        int valid = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            v[0][j] = ratio(a, b, j);
            valid += valid_for_mape(a[j]) ? 1 : 0;
        }
        if (valid == 8) {
            *next = i + 8;
            return;
        }
        for (std::size_t j = 0; j < 8; ++j) v[0][j] = (*this)(k + j)[0];
    }
};

}  // namespace

// Two passes over the data: the means and the count of MAPE's valid
// positions first; then the centred sums, and MAPE's sum over the valid
// positions, both in NumPy's order.
MetricValues compute_metrics(const double* real, const double* forecast, std::size_t n) {
    const double count = static_cast<double>(n);

    const Sums<5> first = numpy_sum<5>(n, FirstPassTerm{real, forecast});
    const double mean_real = first[0] / count;
    const double mean_forecast = first[1] / count;
    const double mae = first[2] / count;
    const double mse = first[3] / count;
    const double rmse = std::sqrt(mse);
    const double valid_count = first[4];

    Sums<3> centred{};
    double ratio_sum = 0.0;
    if (valid_count == count) {
        const Sums<4> second = numpy_sum<4>(n, CentredTerm<true>{real, forecast, mean_real, mean_forecast});
        std::copy_n(second.begin(), 3, centred.begin());
        ratio_sum = second[3];
    } else {
        // One reduce buffer of the data at a time, and the same buffer of the
        // compacted sequence while the data are still in cache.
        const CentredTerm<false> term{real, forecast, mean_real, mean_forecast};
        const std::size_t valid = static_cast<std::size_t>(valid_count);
        std::size_t next = 0;
        const CompactedRatioTerm ratios{real, forecast, &next};
        for (std::size_t begin = 0; begin < n; begin += kReduceBuffer) {
            const Sums<3> part = pairwise_sum<3>(begin, std::min(kReduceBuffer, n - begin), term);
            for (std::size_t k = 0; k < 3; ++k) centred[k] += part[k];
            if (begin < valid) ratio_sum += pairwise_sum<1>(begin, std::min(kReduceBuffer, valid - begin), ratios)[0];
        }
    }
    const double mape = valid_count > 0 ? ratio_sum / valid_count * 100.0 : kNaN;

    const double denom = centred[0];
    const double r2 = denom > 0 ? 1.0 - first[3] / denom : kNaN;

    double r = kNaN;
    const double std_real = std::sqrt(centred[0] / count);
    const double std_forecast = std::sqrt(centred[1] / count);
    if (n > 1 && std_real > 0 && std_forecast > 0) {
        // corrcoef: the covariance over (n - 1), divided by both standard
        // deviations in turn, clipped to [-1, 1].
        const double dof = count - 1.0;
        const double cov = centred[2] / dof;
        r = cov / std::sqrt(centred[0] / dof) / std::sqrt(centred[1] / dof);
        if (r < -1.0) r = -1.0;
        if (r > 1.0) r = 1.0;
    }
    return MetricValues{mae, mse, rmse, mape, r2, r};
}

}  // namespace moravex::metrics

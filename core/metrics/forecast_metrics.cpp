#include "forecast_metrics.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "pairwise_sum.hpp"

namespace cnnrnn::metrics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sums of a, b, |err|, err^2, |err / a| and the count of positions valid
// for MAPE (|a| > eps).
struct FirstPassTerm {
    const double* real;
    const double* forecast;

    Sums<6> operator()(std::size_t i) const {
        const double err = real[i] - forecast[i];
        return {real[i], forecast[i], std::fabs(err), err * err, std::fabs(err / real[i]),
                std::fabs(real[i]) > DBL_EPSILON ? 1.0 : 0.0};
    }
    void operator()(std::size_t i, Lanes<6>& v) const {
        const double* a = real + i;
        const double* b = forecast + i;
        for (std::size_t j = 0; j < 8; ++j) {
            const double err = a[j] - b[j];
            v[0][j] = a[j];
            v[1][j] = b[j];
            v[2][j] = std::fabs(err);
            v[3][j] = err * err;
            v[4][j] = std::fabs(err / a[j]);
            v[5][j] = std::fabs(a[j]) > DBL_EPSILON ? 1.0 : 0.0;
        }
    }
};

// Centred sums of squares of a and b and their cross product.
struct CentredTerm {
    const double* real;
    const double* forecast;
    double mean_real;
    double mean_forecast;

    Sums<3> operator()(std::size_t i) const {
        const double da = real[i] - mean_real;
        const double db = forecast[i] - mean_forecast;
        return {da * da, db * db, da * db};
    }
    void operator()(std::size_t i, Lanes<3>& v) const {
        const double* a = real + i;
        const double* b = forecast + i;
        for (std::size_t j = 0; j < 8; ++j) {
            const double da = a[j] - mean_real;
            const double db = b[j] - mean_forecast;
            v[0][j] = da * da;
            v[1][j] = db * db;
            v[2][j] = da * db;
        }
    }
};

// |err / a| over the valid positions only, compacted as err[valid] is.
struct CompactedTerm {
    const double* real;
    const double* forecast;
    const std::size_t* valid;

    Sums<1> operator()(std::size_t k) const {
        const std::size_t i = valid[k];
        return {std::fabs((real[i] - forecast[i]) / real[i])};
    }
    void operator()(std::size_t k, Lanes<1>& v) const {
        for (std::size_t j = 0; j < 8; ++j) v[0][j] = (*this)(k + j)[0];
    }
};

double compacted_percentage_error(const double* real, const double* forecast, std::size_t n) {
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(real[i]) > DBL_EPSILON) valid.push_back(i);
    }
    const Sums<1> total = pairwise_sum<1>(0, valid.size(), CompactedTerm{real, forecast, valid.data()});
    return total[0] / static_cast<double>(valid.size()) * 100.0;
}

}  // namespace

MetricValues compute_metrics(const double* real, const double* forecast, std::size_t n) {
    const double count = static_cast<double>(n);

    const Sums<6> first = pairwise_sum<6>(0, n, FirstPassTerm{real, forecast});
    const double mean_real = first[0] / count;
    const double mean_forecast = first[1] / count;
    const double mae = first[2] / count;
    const double mse = first[3] / count;
    const double rmse = std::sqrt(mse);

    // When every position is valid, the MAPE sum of the first pass already
    // is the sum over the compacted array.
    const double valid_count = first[5];
    double mape = kNaN;
    if (n > 0 && valid_count == count) {
        mape = first[4] / count * 100.0;
    } else if (valid_count > 0) {
        mape = compacted_percentage_error(real, forecast, n);
    }

    const Sums<3> centred = pairwise_sum<3>(0, n, CentredTerm{real, forecast, mean_real, mean_forecast});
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

}  // namespace cnnrnn::metrics

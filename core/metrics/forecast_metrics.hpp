// The six forecast error metrics over two float64 series of equal length.
#pragma once

#include <array>
#include <cstddef>

namespace moravex::metrics {

// Table order; the result arrays follow it.
inline constexpr std::size_t kMetricCount = 6;
inline constexpr std::array<const char*, kMetricCount> kMetricNames = {"MAE", "MSE", "RMSE", "MAPE", "R2", "R"};

using MetricValues = std::array<double, kMetricCount>;

// real[i] against forecast[i]; undefined metrics are NaN.
MetricValues compute_metrics(const double* real, const double* forecast, std::size_t n);

}  // namespace moravex::metrics

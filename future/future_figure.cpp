// _save_future_figure: the end of the history, the recursive future and its
// shaded intervals in one panel, in the style of the forecasters' figures.
// The figure stays open after saving, like theirs.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "docs.hpp"
#include "definitions.hpp"
#include "pipeline/plotting.hpp"

namespace cnnrnn::future {

namespace {

using namespace py::literals;

// Enough history to read the forecast against: five horizons, at least 100
// points, all of a shorter series.
constexpr long long kMinHistoryShown = 100;

py::object save_future_figure(Args& args) {
    const py::object& history_data = args[0];
    const py::dict forecast = py::reinterpret_borrow<py::dict>(args[1]);
    const py::object& file_name = args[2];
    py::module_ self = self_module();
    py::object plt = self.attr("plt");
    py::object np = self.attr("np");

    py::object position = forecast["position"];
    py::object yhat = forecast["yhat"];
    const long long n = static_cast<long long>(py::len(history_data));
    const long long steps = static_cast<long long>(py::len(yhat));
    const long long shown = std::min(n, std::max(5 * steps, kMinHistoryShown));

    auto [fig, ax] = pipeline::unpack_pair(plt.attr("subplots")("figsize"_a = py::make_tuple(9.6, 4.3)));
    py::object history_x = np.attr("arange")(n - shown + 1, n + 1);
    py::object history_y = history_data[py::slice(n - shown, n, 1)];
    ax.attr("plot")(history_x, history_y, "k-", "linewidth"_a = 1.0, "label"_a = "历史数据");

    // The intervals (lo-<level>, hi-<level> pairs), the highest level, the
    // widest band, first and lightest, so that each narrower one drawn over
    // it stays visible.
    std::vector<std::pair<double, std::string>> levels;
    for (auto item : forecast) {
        const std::string key = py::str(item.first);
        if (key.rfind("lo-", 0) == 0) levels.emplace_back(std::stod(key.substr(3)), key.substr(3));
    }
    std::sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const double last = std::max<double>(1.0, static_cast<double>(levels.size()) - 1.0);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string& text = levels[i].second;
        ax.attr("fill_between")(position, forecast[py::str("lo-" + text)], forecast[py::str("hi-" + text)],
                                "color"_a = "#d62728", "alpha"_a = 0.12 + 0.13 * static_cast<double>(i) / last,
                                "linewidth"_a = 0, "label"_a = py::str(text + "% 预测区间"));
    }
    ax.attr("plot")(position, yhat, "r--", "marker"_a = "o", "markersize"_a = 3, "linewidth"_a = 1.3,
                    "label"_a = "未来预测");
    ax.attr("axvline")(n + 0.5, "color"_a = "#888888", "linestyle"_a = ":", "linewidth"_a = 1.0);
    ax.attr("set_xlabel")("时间索引");
    ax.attr("set_ylabel")("数值");
    ax.attr("set_title")(py::str("未来 " + std::to_string(steps) + " 步递归预测"));
    ax.attr("legend")();
    ax.attr("grid")("alpha"_a = 0.3);
    pipeline::finish(fig, file_name);
    return py::none();
}

}  // namespace

void define_future_figure(py::module_& m) {
    define(m, "_save_future_figure", docs::kSaveFutureFigure,
           {{"history_data", "np.ndarray"}, {"forecast", "Dict"}, {"file_name", "str"}}, "None", save_future_figure);
}

}  // namespace cnnrnn::future

// The three result figures, drawn with the host's pyplot. Each figure stays
// open after saving so that the caller can show them all at the end.
#include "docs.hpp"
#include "module_contents.hpp"
#include "report/figure_pieces.hpp"

namespace moravex::single_step {

namespace {

using namespace py::literals;

using pipeline::finish;
using pipeline::unpack_pair;

// Draws through pyplot's current figure rather than through an axes object: plt.figure makes the
// new figure current, and the later plt calls act on it. Creating another figure before the last
// of them would send the remaining curves or labels there.
py::object save_loss_figure(Args& args) {
    py::object train_info = args[0];
    py::object file_name = args[1];
    py::object plt = self_module().attr("plt");
    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(9, 5));
    py::object plot = plt.attr("plot");
    // Keys are read in the order Python evaluates the arguments, so the first
    // missing one is the one reported.
    py::object iters = train_info[py::str("iters")];
    py::object train_loss = train_info[py::str("train_loss")];
    plot(iters, train_loss, "b-", "linewidth"_a = 1.3, "label"_a = "训练损失");
    // The validation curve has its own x values, so it may hold fewer points than the training
    // curve; each pair must agree in length only within itself.
    py::object val_iters = train_info[py::str("val_iters")];
    py::object val_loss = train_info[py::str("val_loss")];
    plot(val_iters, val_loss, "r-o", "linewidth"_a = 1.2, "markersize"_a = 3, "label"_a = "验证损失");
    plt.attr("xlabel")("迭代次数");
    plt.attr("ylabel")("损失");
    plt.attr("title")("训练收敛过程");
    plt.attr("grid")("alpha"_a = 0.3);
    plt.attr("legend")();
    finish(fig, file_name);
    return py::none();
}

// Plots one part of the data: true and predicted values on the left, their relative error on the
// right. title_name is a Python string that starts all three titles, so "测试集" gives "测试集真实值与预测值"
// on the left panel.
py::object save_forecast_figure(Args& args) {
    const py::object& x_index = args[0];
    const py::object& y_true = args[1];
    const py::object& y_pred = args[2];
    const py::object& ind = args[3];
    const py::object& title_name = args[4];
    const py::object& file_name = args[5];
    py::module_ self = self_module();
    py::object plt = self.attr("plt");
    py::object np = self.attr("np");

    auto [fig, axes] = unpack_pair(plt.attr("subplots")(1, 2, "figsize"_a = py::make_tuple(12.5, 4.3)));

    py::object left = axes[py::int_(0)];
    left.attr("plot")(x_index, y_true, "b-", "linewidth"_a = 1.3, "label"_a = "真实值");
    left.attr("plot")(x_index, y_pred, "r--", "linewidth"_a = 1.3, "label"_a = "预测值");
    left.attr("set_xlabel")("时间索引");
    left.attr("set_ylabel")("数值");
    left.attr("set_title")(title_name + py::str("真实值与预测值"));
    left.attr("legend")();
    left.attr("grid")("alpha"_a = 0.3);

    pipeline::draw_relative_error_panel(np, axes[py::int_(1)], x_index, y_true, y_pred,
                                        title_name + py::str("相对误差"));

    fig.attr("suptitle")(pipeline::with_r2(title_name + py::str(" (R2="), ind), "y"_a = 1.02, "fontsize"_a = 13);
    finish(fig, file_name);
    return py::none();
}

// Compares the three parts in grouped error bars on the left and R2 bars on the right. Arguments 0
// to 2 are the metric rows for training, validation and test, and argument 3 is the file name; the
// labels and colours below follow that same order.
py::object save_metrics_figure(Args& args) {
    const py::object& file_name = args[3];
    py::module_ self = self_module();
    py::object plt = self.attr("plt");
    py::object np = self.attr("np");

    auto [fig, axes] = unpack_pair(plt.attr("subplots")(1, 2, "figsize"_a = py::make_tuple(11, 4.5)));

    py::list labels;
    for (const char* label : {"训练集", "验证集", "测试集"}) labels.append(py::str(label));
    py::list stacked;
    for (int i = 0; i < 3; ++i) stacked.append(args[static_cast<std::size_t>(i)]);
    // Stacking turns the three rows into a matrix with one row per part and one column per metric.
    // The rows must be equally long and reach index 4, which the R2 panel reads.
    py::object metrics = np.attr("vstack")(stacked);
    py::object x = np.attr("arange")(3);
    py::float_ width(0.24);
    // Equivalent to metrics[:, j] in Python: one metric for all three parts.
    auto column = [&metrics](int j) -> py::object {
        return metrics[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
    };

    py::object left = axes[py::int_(0)];
    // The groups are centred on 0, 1 and 2. With width 0.24 the first group has bars at -0.24, 0
    // and 0.24, which touch without overlapping and leave 0.28 free before the next group.
    py::object shifted_left = x - width;
    py::object mae = column(0);
    left.attr("bar")(shifted_left, mae, width, "label"_a = "MAE");
    left.attr("bar")(x, column(2), width, "label"_a = "RMSE");
    py::object shifted_right = x + width;
    py::object mape = column(3);
    left.attr("bar")(shifted_right, mape, width, "label"_a = "MAPE(%)");
    // The tick positions are fixed first, so that the three labels set next match three ticks.
    left.attr("set_xticks")(x);
    left.attr("set_xticklabels")(labels);
    left.attr("set_title")("误差指标对比");
    left.attr("legend")();
    left.attr("grid")("axis"_a = "y", "alpha"_a = 0.3);

    py::object right = axes[py::int_(1)];
    py::object r2 = column(4);
    py::list colors;
    for (const char* colour : {"#6aa9df", "#e8ad55", "#e87972"}) colors.append(py::str(colour));
    right.attr("bar")(labels, r2, "color"_a = colors);
    // The axis starts at 0 unless an R2 gets below 0.1: a lowest value of 0.85 gives min(0, 0.75)
    // = 0, while -0.4 gives -0.5, so the negative bar stays visible. Zero comes first in the min
    // call, so a NaN, which compares false, also leaves the bottom at 0. The top is 1 because R2
    // cannot exceed it.
    py::object lowest = r2.attr("min")() - py::float_(0.1);
    py::object bottom = py::module_::import("builtins").attr("min")(0, lowest);
    right.attr("set_ylim")(bottom, 1);
    right.attr("set_title")("R2 对比");
    right.attr("grid")("axis"_a = "y", "alpha"_a = 0.3);

    finish(fig, file_name);
    return py::none();
}

}  // namespace

void define_figures(py::module_& m) {
    define(m, "_save_loss_figure", docs::kSaveLossFigure, {{"train_info", "Dict[str, List[float]]"}, {"file_name", "str"}},
           "None", save_loss_figure);
    define(m, "_save_forecast_figure", docs::kSaveForecastFigure,
           {{"x_index", "np.ndarray"}, {"y_true", "np.ndarray"}, {"y_pred", "np.ndarray"}, {"ind", "np.ndarray"},
            {"title_name", "str"}, {"file_name", "str"}},
           "None", save_forecast_figure);
    define(m, "_save_metrics_figure", docs::kSaveMetricsFigure,
           {{"ind_train", "np.ndarray"}, {"ind_val", "np.ndarray"}, {"ind_test", "np.ndarray"}, {"file_name", "str"}},
           "None", save_metrics_figure);
}

}  // namespace moravex::single_step

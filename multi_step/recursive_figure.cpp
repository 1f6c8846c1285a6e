// _save_recursive_test_figure: history, true future and the recursive
// forecast on one side, the relative error of the test part on the other.
// The figure stays open after saving, like the one-step figures.
#include "docs.hpp"
#include "module_contents.hpp"
#include "report/figure_pieces.hpp"

namespace moravex::multi_step {

namespace {

using namespace py::literals;

using pipeline::unpack_pair;

// Draws the history and both future curves on the left panel and passes the right panel to
// draw_relative_error_panel. The arguments arrive by position, in the order of the parameter table
// in define_recursive_figure, so a change to one needs the same change to the other.
py::object save_recursive_test_figure(Args& args) {
    const py::object& history_data = args[0];
    const py::object& cutoff_raw = args[1];
    const py::object& test_index = args[2];
    const py::object& y_true = args[3];
    const py::object& y_pred = args[4];
    const py::object& ind = args[5];
    const py::object& file_name = args[6];
    py::module_ self = self_module();
    py::object plt = self.attr("plt");
    py::object np = self.attr("np");

    auto [fig, axes] = unpack_pair(plt.attr("subplots")(1, 2, "figsize"_a = py::make_tuple(12.8, 4.3)));

    py::object left = axes[py::int_(0)];
    // Positions start at 1 and arange leaves out its end, hence the extra one: a cutoff_raw of 100
    // gives 1 to 100, matching the 100 points of history_data[:100]. Unequal lengths would make
    // plot raise.
    py::object history_x = np.attr("arange")(1, cutoff_raw + py::int_(1));
    py::object history_y = history_data[py::slice(py::none(), cutoff_raw, py::none())];
    left.attr("plot")(history_x, history_y, "color"_a = "#b8b8b8", "linewidth"_a = 1.0, "label"_a = "历史数据");
    // test_index is used as given, so it must already be 1-based to continue the history axis.
    left.attr("plot")(test_index, y_true, "k-", "linewidth"_a = 1.3, "label"_a = "真实未来");
    left.attr("plot")(test_index, y_pred, "r--", "linewidth"_a = 1.3, "label"_a = "递归预测");
    left.attr("set_xlabel")("时间索引");
    left.attr("set_ylabel")("数值");
    left.attr("set_title")("多步递归预测结果");
    left.attr("legend")();
    left.attr("grid")("alpha"_a = 0.3);

    pipeline::draw_relative_error_panel(np, axes[py::int_(1)], test_index, y_true, y_pred, py::str("测试段相对误差"));

    py::object title = pipeline::with_r2(py::str("测试段多步递归预测  (R2="), ind);
    // In figure coordinates 1.0 is the top edge, so 1.02 lifts this title just above it, clear of
    // the panel titles.
    fig.attr("suptitle")(title, "y"_a = 1.02, "fontsize"_a = 13);
    pipeline::finish(fig, file_name);
    return py::none();
}

}  // namespace

void define_recursive_figure(py::module_& m) {
    define(m, "_save_recursive_test_figure", docs::kSaveRecursiveTestFigure,
           {{"history_data", "np.ndarray"},
            {"cutoff_raw", "int"},
            {"test_index", "np.ndarray"},
            {"y_true", "np.ndarray"},
            {"y_pred", "np.ndarray"},
            {"ind", "np.ndarray"},
            {"file_name", "str"}},
           "None", save_recursive_test_figure);
}

}  // namespace moravex::multi_step

// The three result figures (filled in separately).
#include "docs.hpp"
#include "function_spec.hpp"

namespace cnnrnn::single_step {

void define_figures(py::module_& m) {
    define(m, "_save_loss_figure", docs::kSaveLossFigure, {{"train_info", "Dict[str, List[float]]"}, {"file_name", "str"}},
           "None", [](Args&) { return py::none(); });
    define(m, "_save_forecast_figure", docs::kSaveForecastFigure,
           {{"x_index", "np.ndarray"}, {"y_true", "np.ndarray"}, {"y_pred", "np.ndarray"}, {"ind", "np.ndarray"},
            {"title_name", "str"}, {"file_name", "str"}},
           "None", [](Args&) { return py::none(); });
    define(m, "_save_metrics_figure", docs::kSaveMetricsFigure,
           {{"ind_train", "np.ndarray"}, {"ind_val", "np.ndarray"}, {"ind_test", "np.ndarray"}, {"file_name", "str"}},
           "None", [](Args&) { return py::none(); });
}

}  // namespace cnnrnn::single_step

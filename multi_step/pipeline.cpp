// Moravexroll: the public multi-step forecasting function (filled in separately).
#include "docs.hpp"
#include "function_spec.hpp"

namespace cnnrnn::multi_step {

void define_public_function(py::module_& m) {
    py::object fallback = py::none();
    define(m, "Moravexroll", docs::kMoravexroll, {{"data", "Iterable"}, {"options", "Optional[Dict]", fallback}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", [](Args&) { return py::none(); });
}

}  // namespace cnnrnn::multi_step

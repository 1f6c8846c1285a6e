// Moravex: the public one-step forecasting function.
#include "docs.hpp"
#include "function_spec.hpp"

namespace cnnrnn::single_step {

void define_public_function(py::module_& m) {
    py::object fallback = py::none();
    define(m, "Moravex", docs::kMoravex, {{"data", "Iterable"}, {"options", "Optional[Dict]", fallback}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", [](Args&) { return py::none(); });
}

}  // namespace cnnrnn::single_step

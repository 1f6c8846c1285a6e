// _resolve_residual_scale (filled in separately).
#include "docs.hpp"
#include "function_spec.hpp"

namespace cnnrnn::multi_step {

void define_residual_scale(py::module_& m) {
    define(m, "_resolve_residual_scale", docs::kResolveResidualScale,
           {{"residual_scale_opt", ""},
            {"model", "nn.Module"},
            {"start_window", "np.ndarray"},
            {"baseline_pos", "int"},
            {"y_val_true", "np.ndarray"},
            {"device", "torch.device"}},
           "float", [](Args&) { return py::none(); });
}

}  // namespace cnnrnn::multi_step

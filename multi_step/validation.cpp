// _validate_inputs_multistep: the recursive test needs no split condition
// beyond the one-step checks, so it shares them.
#include "docs.hpp"
#include "module_contents.hpp"
#include "options/validation.hpp"

namespace moravex::multi_step {

void define_validation(py::module_& m) {
    define(m, "_validate_inputs_multistep", docs::kValidateInputs, {{"X", "np.ndarray"}, {"options", "Dict"}}, "None",
           [](Args& args) {
               pipeline::validate_inputs(args[0], py::reinterpret_borrow<py::dict>(args[1]));
               return py::none();
           });
}

}  // namespace moravex::multi_step

// _validate_inputs.
#include "docs.hpp"
#include "module_contents.hpp"
#include "options/validation.hpp"

namespace moravex::single_step {

void define_validation(py::module_& m) {
    define(m, "_validate_inputs", docs::kValidateInputs, {{"X", "np.ndarray"}, {"options", "Dict"}}, "None",
           [](Args& args) {
               // reinterpret_borrow only adds a reference: validate_inputs sees the very object
               // that was bound, not a copy, and what it throws passes on.
               pipeline::validate_inputs(args[0], py::reinterpret_borrow<py::dict>(args[1]));
               return py::none();
           });
}

}  // namespace moravex::single_step

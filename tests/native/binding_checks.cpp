#include "binding_checks.hpp"

#include <string>
#include <vector>

#include "binding/system_function.hpp"

namespace moravex::checks {

namespace py = pybind11;
using binding::Args;
using binding::FunctionSignature;
using binding::Param;

namespace {

// (name, annotation) is a required parameter, (name, annotation, default) one
// with a default; a name may be bytes, so that the tests can pass text that is
// not UTF-8.
Param param_from(const py::tuple& entry) {
    if (entry.size() != 2 && entry.size() != 3) throw py::value_error("a parameter is (name, annotation[, default])");
    Param param{entry[0].cast<std::string>(), entry[1].cast<std::string>(), {}};
    if (entry.size() == 3) param.default_value = entry[2];
    return param;
}

}  // namespace

void add_binding_checks(py::module_& module) {
    module.def(
        "make_function",
        [](const std::string& name, const py::list& params, const std::string& doc) {
            FunctionSignature signature{name, "", "_moravex_engine", doc, {}, "", [](Args& args) {
                                  py::tuple bound(args.size());
                                  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
                                  return py::object(bound);
                              }};
            for (py::handle entry : params) signature.params.push_back(param_from(entry.cast<py::tuple>()));
            return binding::make_function(std::move(signature));
        },
        py::arg("name"), py::arg("params"), py::arg("doc") = "",
        "A function of the library's own type; calling it returns its bound arguments as a tuple.");
}

}  // namespace moravex::checks

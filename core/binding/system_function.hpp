// A callable type for the library's Python-visible functions and methods.
//
// It behaves, for the user, like a function written in Python: __name__,
// __qualname__, __module__, __doc__, string __annotations__, __defaults__,
// inspect.signature, binding by position or keyword with the interpreter's
// own TypeError wording, and method binding when stored in a class. Before
// the body runs, each parameter is checked against its annotation:
//   int, str, dict / Dict[...], list / List[...]  exactly that built-in type
//   Optional[Dict...]                             None or exactly a dict
//   float                                         converted to a double
// Every other annotation is documentation only.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace moravex::binding {

namespace py = pybind11;

struct Param {
    std::string name;
    std::string annotation;      // empty: the parameter has no annotation
    py::object default_value{};  // null handle: required parameter
};

// Bound arguments in parameter order, after the checks (float parameters
// arrive as Python floats).
using Args = std::vector<py::object>;
using Body = std::function<py::object(Args&)>;

// A function's signature as the host shows it (name, qualified name, module,
// parameters, return annotation), with its doc and the body it runs.
struct FunctionSignature {
    std::string name;
    std::string qualname;  // empty: same as name
    std::string module;
    std::string doc;
    std::vector<Param> params;
    std::string return_annotation;  // empty: no return annotation
    Body body;
};

// A new function object.
py::object make_function(FunctionSignature signature);

// make_function, then bound as an attribute of `scope` under signature.name.
py::object define_function(py::handle scope, FunctionSignature signature);

// A module-level function of `module` (its __module__ is the module's name).
void define(py::module_& module, const char* name, const char* doc, std::vector<Param> params,
            const char* return_annotation, Body body);

}  // namespace moravex::binding

// _NormInfo: the normalisation record, a standard dataclass.
#include "module_contents.hpp"

namespace moravex::single_step {

void define_norm_info(py::module_& m) {
    // dataclass derives the fields from these annotations in insertion order. Neither has a
    // default, so the generated constructor requires both, and norm_info in normalisation.cpp
    // passes them by these exact names.
    py::dict annotations;
    annotations["enabled"] = "bool";
    annotations["scaler"] = "Optional[MinMaxScaler]";
    py::dict namespace_;
    namespace_["__module__"] = kModuleName;
    namespace_["__qualname__"] = "_NormInfo";
    namespace_["__annotations__"] = annotations;
    py::object builtins = py::module_::import("builtins");
    py::object cls = builtins.attr("type")("_NormInfo", py::make_tuple(builtins.attr("object")), namespace_);
    m.add_object("_NormInfo", py::module_::import("dataclasses").attr("dataclass")(cls));
}

}  // namespace moravex::single_step

#include "console.hpp"

namespace cnnrnn::binding {

std::string format_value(py::handle value, const char* spec) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str(spec).ptr()));
    if (!text) throw py::error_already_set();
    return text.cast<std::string>();
}

void print_line(const std::string& line) {
    // Looked up at each call so that a patched print or a redirected
    // sys.stdout (pytest's capture, contextlib.redirect_stdout) is honoured.
    py::module_::import("builtins").attr("print")(py::str(line));
}

}  // namespace cnnrnn::binding

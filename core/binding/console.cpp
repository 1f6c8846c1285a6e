#include "console.hpp"

namespace moravex::binding {

std::string format_value(py::handle value, const char* spec) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str(spec).ptr()));
    if (!text) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // the host's UnicodeEncodeError if need be
    if (utf8 == nullptr) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

void print_line(const std::string& line) {
    // Looked up at each call so that a patched print or a redirected
    // sys.stdout (pytest's capture, contextlib.redirect_stdout) is honoured.
    py::module_::import("builtins").attr("print")(py::str(line));
}

}  // namespace moravex::binding

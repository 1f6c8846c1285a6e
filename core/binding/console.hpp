// Console lines through the host's print, with values formatted exactly as
// Python's f-strings format them (format(value, spec)).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace moravex::binding {

namespace py = pybind11;

// A value with a format spec, for example Spec{loss, ".6f"}.
struct Spec {
    py::object value;
    const char* spec;
};

// format(value, spec) through the host, as an f-string field does.
std::string format_value(py::handle value, const char* spec = "");

// One call of builtins.print with the given text.
void print_line(const std::string& line);

namespace detail {
inline void append(std::string& out, const char* text) { out += text; }
inline void append(std::string& out, const std::string& text) { out += text; }
inline void append(std::string& out, const Spec& field) { out += format_value(field.value, field.spec); }
inline void append(std::string& out, py::handle value) { out += format_value(value); }
inline void append(std::string& out, long long value) { out += std::to_string(value); }
inline void append(std::string& out, int value) { out += std::to_string(value); }
inline void append(std::string& out, std::size_t value) { out += std::to_string(value); }
}  // namespace detail

// Joins the pieces (texts verbatim, Python values formatted) into one line.
template <typename... Pieces>
std::string join_pieces(const Pieces&... pieces) {
    std::string line;
    (detail::append(line, pieces), ...);
    return line;
}

template <typename... Pieces>
void print_pieces(const Pieces&... pieces) {
    print_line(join_pieces(pieces...));
}

// A double as Python formats a float with the given spec.
inline Spec float_spec(double value, const char* spec) { return Spec{py::float_(value), spec}; }

}  // namespace moravex::binding

/*
 * Builds the shared figure parts by calling NumPy and matplotlib objects through pybind11, so
 * array arithmetic and its errors remain Python's own. The error panel takes its bar heights from
 * relative_error; the other helpers stand alone, and no state is kept between calls. All of it
 * works on Python objects, so callers hold the GIL, and a failing Python call leaves as
 * py::error_already_set.
 */
#include "report/figure_pieces.hpp"

namespace moravex::pipeline {

std::pair<py::object, py::object> unpack_pair(const py::object& value) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    auto it = py::reinterpret_steal<py::object>(iterator);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            // A null item means either that the iterator ended or that it raised; only the pending
            // error tells the two apart. A one-element value fails at i = 1, hence "got 1".
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    // Only a third fetch can show that the iterator has ended after two items.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

py::object relative_error(const py::object& np, const py::object& y_true, const py::object& y_pred) {
    py::object diff = y_true - y_pred;
    py::object maximum = np.attr("maximum");
    py::object magnitude = np.attr("abs")(y_true);
    py::object eps = np.attr("finfo")(py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))).attr("eps");
    // The floor keeps a zero in y_true from dividing by zero. Elsewhere it changes nothing: y_true
    // 4 and y_pred 5 give -1 / 4 * 100 = -25, so a forecast that is too high shows as a negative
    // bar.
    py::object floor = maximum(magnitude, eps);
    return diff / floor * py::float_(100.0);
}

void draw_relative_error_panel(const py::object& np, const py::object& axis, const py::object& x,
                               const py::object& y_true, const py::object& y_pred, const py::object& title) {
    using namespace py::literals;
    py::object rel_err = relative_error(np, y_true, y_pred);
    axis.attr("bar")(x, rel_err, "width"_a = 0.8, "color"_a = "#c05bb0", "edgecolor"_a = "none");
    axis.attr("set_xlabel")("时间索引");
    axis.attr("set_ylabel")("相对误差(%)");
    axis.attr("set_title")(title);
    axis.attr("grid")("alpha"_a = 0.3);
}

py::object with_r2(const py::object& head, const py::object& ind) {
    // Position 4 is R2 in the name list that score_and_report hands to Tallimet.
    py::object r2 = ind[py::int_(4)];
    PyObject* text = PyObject_Format(r2.ptr(), py::str(".4f").ptr());
    if (text == nullptr) throw py::error_already_set();
    return head + py::reinterpret_steal<py::object>(text) + py::str(")");
}

void finish(const py::object& fig, const py::object& file_name) {
    using namespace py::literals;
    // The layout is adjusted first so that the saved image has it.
    fig.attr("tight_layout")();
    fig.attr("savefig")(file_name, "dpi"_a = 300, "bbox_inches"_a = "tight");
}

}  // namespace moravex::pipeline

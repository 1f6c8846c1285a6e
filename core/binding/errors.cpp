/*
 * Maps the C++ exception being handled to a pending Python error by rethrowing it and matching its
 * type, most specific first.
 */
#include "errors.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace moravex::binding {

namespace py = pybind11;

void restore_python_error() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::exception& error) {
        // std::exception is a base of the types caught above, so its handler must stay below
        // theirs.
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace moravex::binding

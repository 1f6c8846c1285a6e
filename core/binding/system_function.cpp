/*
 * Builds Python callables whose arguments are bound and checked before a C++ body runs.
 * make_function turns a signature description into a FunctionObject that owns its Python
 * references and its C++ containers; define_function and define also store it in a scope. A call
 * enters function_vectorcall, which puts the arguments into parameter order, fills in defaults,
 * applies the check chosen from each annotation and runs the body through call_body. The Python
 * type behind these objects is created on first use and shared by them. The signature shown by
 * inspect is likewise built only when asked for, then kept in the object.
 */
#include "system_function.hpp"

#include <Python.h>
#include <structmember.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "errors.hpp"

namespace moravex::binding {

namespace {

// The check applied to a parameter. Int, Str, Dict and List demand the exact built-in type, so
// True is refused for an int and a dict subclass for a dict; Float is the one kind that converts.
enum class Check { None, Int, Str, Dict, OptionalDict, List, Float };

bool starts_with(const std::string& text, const char* prefix) {
    // With the search limited to position 0, rfind can match only at the start and does not scan
    // the rest of the text.
    return text.rfind(prefix, 0) == 0;
}

// Only the text is compared. "Dict[str, int]" gives Dict by its prefix and its element types are
// ignored, while "Optional[int]" or an empty text falls through to None and its value is passed on
// unchecked.
Check check_for(const std::string& annotation) {
    if (annotation == "int") return Check::Int;
    if (annotation == "str") return Check::Str;
    if (annotation == "float") return Check::Float;
    if (annotation == "dict" || annotation == "Dict" || starts_with(annotation, "Dict[")) return Check::Dict;
    if (annotation == "list" || annotation == "List" || starts_with(annotation, "List[")) return Check::List;
    if (starts_with(annotation, "Optional[Dict") || starts_with(annotation, "Optional[dict"))
        return Check::OptionalDict;
    return Check::None;
}

// One parameter as the call path needs it, kept in declaration order. A null fallback marks the
// parameter as required, which differs from a fallback that is Python's None.
struct ParamSlot {
    PyObject* name;      // interned str (owned)
    PyObject* fallback;  // default value (owned) or nullptr
    Check check;
};

// The instance layout. Its Python references are owned, and so are the params, annotation_texts,
// return_annotation and body pointers: the memory comes from Python's allocator and no C++
// destructor runs on it, so function_dealloc must delete them by hand.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // This field and weakrefs start null and are filled by the interpreter on demand, at the
    // offsets published in function_members.
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;   // tuple or None
    PyObject* signature;  // built on first use
    std::vector<ParamSlot>* params;
    std::size_t required;  // parameters without a default lead the list
    // Plain copies in parameter order, read by build_signature; a change made to the
    // __annotations__ dictionary therefore does not reach the signature.
    std::vector<std::string>* annotation_texts;
    std::string* return_annotation;
    Body* body;
};

// Gives a new reference, or null with a UnicodeDecodeError pending when the text is not valid
// UTF-8.
PyObject* new_str(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the interpreter lists missing names.
PyObject* missing_names(const std::vector<PyObject*>& names) {
    std::vector<py::object> reprs;
    for (PyObject* name : names) reprs.push_back(py::reinterpret_steal<py::object>(PyObject_Repr(name)));
    std::string text;
    auto piece = [](const py::object& o) { return o.cast<std::string>(); };
    const std::size_t n = reprs.size();
    if (n == 1) {
        text = piece(reprs[0]);
    } else if (n == 2) {
        text = piece(reprs[0]) + " and " + piece(reprs[1]);
    } else {
        // Reached with three or more names, since the caller passes at least one. For three names
        // the loop adds only the first, and the line below joins the last two with ", and ".
        for (std::size_t i = 0; i + 2 < n; ++i) text += piece(reprs[i]) + ", ";
        text += piece(reprs[n - 2]) + ", and " + piece(reprs[n - 1]);
    }
    return new_str(text);
}

// The constant false result lets a check be written as a test followed by || and this call, so the
// TypeError is set only when the test fails.
bool fail_type(PyObject* param_name, const char* expected, PyObject* given) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200U' has incorrect type (expected %.200s, got %.200s)",
                 param_name, expected, Py_TYPE(given)->tp_name);
    return false;
}

// Checks one bound argument against its annotation; float parameters are
// replaced by their double value.
bool check_argument(const ParamSlot& slot, PyObject*& value) {
    switch (slot.check) {
        case Check::None:
            return true;
        case Check::Int:
            return PyLong_CheckExact(value) || fail_type(slot.name, "int", value);
        case Check::Str:
            return PyUnicode_CheckExact(value) || fail_type(slot.name, "str", value);
        case Check::Dict:
            return PyDict_CheckExact(value) || fail_type(slot.name, "dict", value);
        case Check::OptionalDict:
            return value == Py_None || PyDict_CheckExact(value) || fail_type(slot.name, "dict", value);
        case Check::List:
            return PyList_CheckExact(value) || fail_type(slot.name, "list", value);
        case Check::Float: {
            if (PyFloat_CheckExact(value)) {
                // The caller steals the value of a float parameter, so an existing float needs a
                // reference of its own here, to match the new object made in the other branch.
                Py_INCREF(value);
            } else {
                // An int is accepted as well, so 3 reaches the body as 3.0. Since -1.0 is also a
                // legitimate result, only a pending error tells failure apart.
                const double number = PyFloat_AsDouble(value);
                if (number == -1.0 && PyErr_Occurred()) return false;
                value = PyFloat_FromDouble(number);
                if (value == nullptr) return false;
            }
            return true;
        }
    }
    return true;
}

// With two required parameters out of three and four values given, the text reads "takes from 2 to
// 3 positional arguments but 4 were given". Without defaults a single number is shown, and
// "argument" is singular only when that number is 1.
PyObject* too_many_positional(FunctionObject* self, Py_ssize_t given) {
    const std::size_t count = self->params->size();
    py::object sig;
    bool plural;
    if (self->required < count) {
        sig = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("from %zd to %zd", static_cast<Py_ssize_t>(self->required),
                                 static_cast<Py_ssize_t>(count)));
        plural = true;
    } else {
        sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%zd", static_cast<Py_ssize_t>(count)));
        plural = count != 1;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", self->qualname,
                 sig.ptr(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    return nullptr;
}

// C++ exceptions must not travel through the interpreter's C frames, so they become a pending
// error and a null result here. On success the caller receives ownership of the result.
PyObject* call_body(FunctionObject* self, Args& args) {
    try {
        py::object result = (*self->body)(args);
        return result.release().ptr();
    } catch (...) {
        restore_python_error();
        return nullptr;
    }
}

// The array args holds the positional values first and then the keyword values, in the order of
// their names in kwnames. In bound, a null entry means that the parameter has no value yet.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<FunctionObject*>(callable);
    const std::vector<ParamSlot>& params = *self->params;
    const Py_ssize_t count = static_cast<Py_ssize_t>(params.size());
    // The macro removes the flag bit that a caller may set in nargsf, which would otherwise make
    // the count huge.
    const Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
    std::vector<PyObject*> bound(params.size(), nullptr);  // borrowed

    // Surplus positional values are skipped here and reported only after the keyword loop, so an
    // error in a keyword takes precedence over the wrong count.
    for (Py_ssize_t i = 0; i < npos && i < count; ++i) bound[i] = args[i];

    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", self->qualname);
            return nullptr;
        }
        Py_ssize_t j = 0;
        for (; j < count; ++j) {
            // Slot names are interned, and so are keyword names written in source code, so
            // comparing pointers is tried first. The second loop finds names that are equal but
            // distinct objects, such as keys built at run time.
            if (params[j].name == keyword) break;
        }
        if (j == count) {
            for (j = 0; j < count; ++j) {
                const int equal = PyObject_RichCompareBool(keyword, params[j].name, Py_EQ);
                if (equal < 0) return nullptr;
                if (equal) break;
            }
        }
        if (j == count) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", self->qualname, keyword);
            return nullptr;
        }
        // The place may have been taken by a positional value, as in f(1, a=2) where a is the
        // first parameter.
        if (bound[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", self->qualname, keyword);
            return nullptr;
        }
        // Keyword values follow the positional ones: for f(1, b=2), npos is 1 and k is 0, so the
        // value is args[1].
        bound[j] = args[npos + k];
    }

    if (npos > count) return too_many_positional(self, npos);

    // Names are collected over the whole list before failing, so that one error can mention them
    // together. A fallback is used as a borrowed reference, like the passed arguments.
    std::vector<PyObject*> missing;
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (bound[j] != nullptr) continue;
        if (params[j].fallback != nullptr) {
            bound[j] = params[j].fallback;
        } else {
            missing.push_back(params[j].name);
        }
    }
    if (!missing.empty()) {
        PyObject* names = missing_names(missing);
        if (names == nullptr) return nullptr;
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", self->qualname,
                     static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", names);
        Py_DECREF(names);
        return nullptr;
    }

    // Holds owned references, so the values stay alive while the body runs; if a later check
    // fails, the vector releases what it has gathered so far.
    Args checked;
    checked.reserve(params.size());
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* value = bound[j];
        if (!check_argument(params[j], value)) return nullptr;
        if (params[j].check == Check::Float) {
            // check_argument left a new reference for a float, so it is stolen; the other kinds
            // still carry a borrowed one and need their own.
            checked.push_back(py::reinterpret_steal<py::object>(value));
        } else {
            checked.push_back(py::reinterpret_borrow<py::object>(value));
        }
    }
    return call_body(self, checked);
}

// Translates the slots into an inspect.Signature. The caller is a C getter, so a failure is
// returned as null with the Python error pending.
PyObject* build_signature(FunctionObject* self) {
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter_type = inspect.attr("Parameter");
        py::object kind = parameter_type.attr("POSITIONAL_OR_KEYWORD");
        py::object empty = parameter_type.attr("empty");
        py::list parameters;
        for (std::size_t j = 0; j < self->params->size(); ++j) {
            const ParamSlot& slot = (*self->params)[j];
            const std::string& annotation = (*self->annotation_texts)[j];
            py::dict kwargs;
            // A keyword that is left out keeps inspect.Parameter's own "empty" marker, so a
            // parameter without a default is not shown as having the default None.
            if (slot.fallback != nullptr) kwargs["default"] = py::reinterpret_borrow<py::object>(slot.fallback);
            if (!annotation.empty()) kwargs["annotation"] = py::str(annotation);
            parameters.append(parameter_type(py::reinterpret_borrow<py::object>(slot.name), kind, **kwargs));
        }
        py::object return_annotation =
            self->return_annotation->empty() ? empty : py::object(py::str(*self->return_annotation));
        return inspect.attr("Signature")(parameters, py::arg("return_annotation") = return_annotation)
            .release()
            .ptr();
    } catch (...) {
        restore_python_error();
        return nullptr;
    }
}

// One reference stays in the object as the cache and a second goes to the caller. A failed build
// leaves the field null, so the next access tries again.
PyObject* get_signature(PyObject* obj, void*) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    if (self->signature == nullptr) {
        self->signature = build_signature(self);
        if (self->signature == nullptr) return nullptr;
    }
    Py_INCREF(self->signature);
    return self->signature;
}

// Parameters are declared positional-or-keyword, so there are no keyword-only defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Makes a function stored in a class bind as a Python one does: access through an instance gives a
// method that passes the instance first, and access through the class gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, obj);
}

// Pickled by reference, like a module-level function.
PyObject* function_reduce(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    // When __reduce__ returns a string, pickle treats it as a global name in the object's module,
    // so the qualified name has to resolve there to this same function.
    Py_INCREF(self->qualname);
    return self->qualname;
}

// The name, the qualified name and the slot names are not visited, because plain strings refer to
// no other objects.
int function_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    Py_VISIT(self->dict);
    Py_VISIT(self->annotations);
    Py_VISIT(self->defaults);
    Py_VISIT(self->signature);
    Py_VISIT(self->doc);
    Py_VISIT(self->module);
    if (self->params != nullptr) {
        for (const ParamSlot& slot : *self->params) Py_VISIT(slot.fallback);
    }
    return 0;
}

// Drops references through which a cycle may lead back to the function. Py_CLEAR nulls a field
// before releasing it, so function_dealloc can run this again after the collector has. The slots
// themselves stay, as their names are still needed.
int function_clear(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->signature);
    if (self->params != nullptr) {
        for (ParamSlot& slot : *self->params) Py_CLEAR(slot.fallback);
    }
    return 0;
}

void function_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    // Untracking comes first, so that a collection started by one of the releases below does not
    // walk a partly destroyed object.
    PyObject_GC_UnTrack(obj);
    // Done while the fields are still intact, since weak reference callbacks can run Python code.
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(obj);
    function_clear(obj);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    if (self->params != nullptr) {
        for (ParamSlot& slot : *self->params) Py_CLEAR(slot.name);
    }
    delete self->params;
    delete self->annotation_texts;
    delete self->return_annotation;
    delete self->body;
    // Read before the memory is freed, because the type is still needed for the final release.
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_Del(obj);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// The three offset entries are read by PyType_FromSpec, which uses these special names to set up
// the type's instance dictionary, weak reference and vectorcall support. A flag of 0 leaves
// __module__ and __doc__ writable.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(FunctionObject, annotations), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// inspect.signature reads __signature__, which spares it from looking for a Python code object. A
// type made from a spec gets no __dict__ attribute by itself, so the generic accessors are listed
// here.
PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The static keeps the type for the rest of the process. If creation throws, the static stays
// uninitialised and the next call tries again.
PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
            {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
            {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
            {Py_tp_members, function_members},
            {Py_tp_getset, function_getset},
            {Py_tp_methods, function_methods},
            {0, nullptr},
        };
        // The method descriptor flag lets the interpreter call a method with the instance as first
        // argument without making a bound method, which agrees with function_descr_get.
        // Instantiation from Python is disallowed because such an instance would lack the fields
        // that make_function sets.
        PyType_Spec spec = {
            "moravex.function",
            sizeof(FunctionObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        auto* created = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (created == nullptr) throw py::error_already_set();
        return created;
    }();
    return type;
}

// A new reference to a str, or the pending Python error thrown.
py::object checked_str(const std::string& text) {
    PyObject* made = new_str(text);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace

py::object make_function(FunctionSignature signature) {
    // Everything that can fail is made first, in holders that free it on a
    // throw; the object comes last, and from then on nothing throws.
    bool seen_default = false;
    for (const Param& param : signature.params) {
        // The handle is tested for null, so None counts as a default. The parameters (a, b=1, c)
        // are refused at c, because the required count is meaningful only when required parameters
        // come first.
        if (!param.default_value && seen_default) throw std::invalid_argument("a required parameter follows a default");
        seen_default = seen_default || bool(param.default_value);
    }

    py::object name = checked_str(signature.name);
    py::object qualname = checked_str(signature.qualname.empty() ? signature.name : signature.qualname);
    py::object module = checked_str(signature.module);
    py::object doc = signature.doc.empty() ? py::none() : checked_str(signature.doc);
    py::dict annotations;
    py::list defaults;
    std::vector<py::object> param_names;
    std::size_t required = 0;
    for (const Param& param : signature.params) {
        PyObject* interned = checked_str(param.name).release().ptr();
        // Interning may replace the pointer with an existing equal string, so the holder gives up
        // ownership before the call and a new holder takes it afterwards.
        PyUnicode_InternInPlace(&interned);
        param_names.push_back(py::reinterpret_steal<py::object>(interned));
        if (param.default_value) {
            defaults.append(param.default_value);
        } else {
            ++required;
        }
        if (!param.annotation.empty()) annotations[param_names.back()] = py::str(param.annotation);
    }
    if (!signature.return_annotation.empty()) annotations["return"] = py::str(signature.return_annotation);
    // Without defaults the attribute is None and not an empty tuple, as for a function written in
    // Python.
    py::object defaults_tuple = defaults.empty() ? py::none() : py::object(py::tuple(defaults));

    auto params = std::make_unique<std::vector<ParamSlot>>();
    params->reserve(signature.params.size());
    auto annotation_texts = std::make_unique<std::vector<std::string>>();
    for (const Param& param : signature.params) annotation_texts->push_back(param.annotation);
    auto return_annotation = std::make_unique<std::string>(signature.return_annotation);
    auto body = std::make_unique<Body>(std::move(signature.body));

    auto* self = PyObject_GC_New(FunctionObject, function_type());
    if (self == nullptr) throw py::error_already_set();
    // The memory is not zeroed: every field is set before the object can be freed.
    self->vectorcall = function_vectorcall;
    self->dict = nullptr;
    self->weakrefs = nullptr;
    self->signature = nullptr;
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    self->module = module.release().ptr();
    self->doc = doc.release().ptr();
    self->annotations = annotations.release().ptr();
    self->defaults = defaults_tuple.release().ptr();
    self->required = required;
    for (std::size_t j = 0; j < signature.params.size(); ++j) {  // within the reserved capacity: no throw
        // The signature keeps its own reference to the default until it is destroyed, so the slot
        // takes an additional one. The name is moved out of its holder instead.
        PyObject* fallback = signature.params[j].default_value ? signature.params[j].default_value.inc_ref().ptr() : nullptr;
        params->push_back(ParamSlot{param_names[j].release().ptr(), fallback, check_for(signature.params[j].annotation)});
    }
    self->params = params.release();
    self->annotation_texts = annotation_texts.release();
    self->return_annotation = return_annotation.release();
    self->body = body.release();
    // Tracked only after the last field is set, because from here on a collection may call
    // function_traverse on the object.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

py::object define_function(py::handle scope, FunctionSignature signature) {
    // Copied first, because the signature is moved away on the next line and its name is still
    // needed for the attribute.
    std::string name = signature.name;
    py::object function = make_function(std::move(signature));
    py::setattr(scope, name.c_str(), function);
    return function;
}

// The C strings are turned into std::string, so they must not be null; an empty string stands for
// no doc or no return annotation.
void define(py::module_& module, const char* name, const char* doc, std::vector<Param> params,
            const char* return_annotation, Body body) {
    const std::string module_name = module.attr("__name__").cast<std::string>();
    // The empty qualified name makes make_function reuse the plain name, which is right for a
    // function at module level.
    define_function(module, FunctionSignature{name, "", module_name, doc, std::move(params), return_annotation, std::move(body)});
}

}  // namespace moravex::binding

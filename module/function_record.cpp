// The callable type of the cleaners: its attributes and its life cycle.
// The binder that turns a call into filled parameter slots is in binder.cpp.
#include "function_record.hpp"

#include "names.hpp"
#include "ref.hpp"

#include <cstddef>

namespace quendify {

// Zero-initialised here and filled in by init_function_type.
PyTypeObject function_type;

namespace {

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

PyObject* new_ref_or_none(PyObject* value) { return Py_NewRef(value ? value : Py_None); }

int readonly(PyObject*, PyObject*, void*) {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

// __name__ and __qualname__: only a str may be stored (deleting is writing
// nothing, which is not a str either).
int set_str_attribute(PyObject*& slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_attribute(as_function(self)->name, value,
                             "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_attribute(as_function(self)->qualname, value,
                             "__qualname__ must be set to a string object");
}

PyObject* get_doc(PyObject* self, void*) { return new_ref_or_none(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    function_object* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) { return new_ref_or_none(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) { return new_ref_or_none(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

PyObject* own_dict(function_object* f) {
    if (f->dict == nullptr) f->dict = PyDict_New();
    return f->dict;
}

PyObject* get_dict(PyObject* self, void*) {
    PyObject* dict = own_dict(as_function(self));
    return Py_XNewRef(dict);
}
int set_dict(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_function(self)->dict, Py_NewRef(value));
    return 0;
}

// __module__ is not stored at creation: until a caller sets it, it follows
// the module's current __name__, so a module imported as a submodule (or
// renamed afterwards) is reported under its real name.
//
// The attribute dict is held for the length of a lookup or a store: a key
// of it may compare by running Python code that replaces __dict__, and the
// dict must not be freed under the lookup (as the interpreter's own
// attribute access holds it).
PyObject* get_module(PyObject* self, void*) {
    function_object* f = as_function(self);
    if (f->dict != nullptr) {
        ref dict = borrow(f->dict);
        PyObject* stored = PyDict_GetItemWithError(dict.get(), names.dunder_module);
        if (stored != nullptr) return Py_NewRef(stored);
        if (PyErr_Occurred()) return nullptr;
    }
    if (f->globals == nullptr) Py_RETURN_NONE;
    PyObject* module_name = PyDict_GetItemWithError(f->globals, names.dunder_name);
    if (module_name == nullptr && PyErr_Occurred()) return nullptr;
    return new_ref_or_none(module_name);
}
int set_module(PyObject* self, PyObject* value, void*) {
    ref dict = borrow(own_dict(as_function(self)));
    if (!dict) return -1;
    if (value != nullptr) return PyDict_SetItem(dict.get(), names.dunder_module, value);
    if (PyDict_DelItem(dict.get(), names.dunder_module) < 0) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_SetObject(PyExc_AttributeError, names.dunder_module);
        }
        return -1;
    }
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return new_ref_or_none(as_function(self)->globals); }
PyObject* get_builtins(PyObject* self, void*) { return new_ref_or_none(as_function(self)->builtins); }
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

// The signature is computed from the current parameters, __defaults__ and
// __annotations__ on every read, so it never goes stale; one stored by a
// caller (as for any function, in the attribute dict) takes precedence.
// Defaults belong to the last parameters; a tuple longer than the parameter
// list gives its last elements, as the binder fills missing slots.
PyObject* compute_signature(function_object* f) {
    ref inspect = steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    ref parameter_type = steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_type) return nullptr;
    ref signature_type = steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) return nullptr;
    ref kind = steal(PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return nullptr;

    // The state is read once and held: building a parameter runs Python
    // code, and so may an annotation key's comparison, and either may
    // replace __defaults__ or __annotations__ meanwhile.
    ref defaults = borrow(f->defaults);
    ref annotations = borrow(f->annotations);
    const Py_ssize_t parameter_count = PyTuple_GET_SIZE(f->parameter_names);
    const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    const Py_ssize_t first_default = parameter_count - default_count;
    ref parameters = steal(PyList_New(0));
    if (!parameters) return nullptr;
    for (Py_ssize_t i = 0; i < parameter_count; ++i) {
        PyObject* parameter_name = PyTuple_GET_ITEM(f->parameter_names, i);
        ref keywords = steal(PyDict_New());
        if (!keywords) return nullptr;
        if (i >= first_default &&
            PyDict_SetItemString(keywords.get(), "default",
                                 PyTuple_GET_ITEM(defaults.get(), i - first_default)) < 0) {
            return nullptr;
        }
        if (annotations) {
            PyObject* annotation = PyDict_GetItemWithError(annotations.get(), parameter_name);
            if (annotation == nullptr && PyErr_Occurred()) return nullptr;
            if (annotation != nullptr &&
                PyDict_SetItemString(keywords.get(), "annotation", annotation) < 0) {
                return nullptr;
            }
        }
        ref arguments = steal(PyTuple_Pack(2, parameter_name, kind.get()));
        if (!arguments) return nullptr;
        ref parameter = steal(PyObject_Call(parameter_type.get(), arguments.get(), keywords.get()));
        if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) return nullptr;
    }

    ref keywords = steal(PyDict_New());
    if (!keywords) return nullptr;
    if (annotations) {
        PyObject* returns = PyDict_GetItemWithError(annotations.get(), names.return_key);
        if (returns == nullptr && PyErr_Occurred()) return nullptr;
        if (returns != nullptr &&
            PyDict_SetItemString(keywords.get(), "return_annotation", returns) < 0) {
            return nullptr;
        }
    }
    ref arguments = steal(PyTuple_Pack(1, parameters.get()));
    if (!arguments) return nullptr;
    return PyObject_Call(signature_type.get(), arguments.get(), keywords.get());
}

PyObject* get_signature(PyObject* self, void*) {
    function_object* f = as_function(self);
    PyObject* name = names.dunder_signature;
    if (f->dict != nullptr) {
        // Held across the lookup: a key's comparison may replace __dict__.
        ref dict = borrow(f->dict);
        PyObject* stored = PyDict_GetItemWithError(dict.get(), name);
        if (stored != nullptr) return Py_NewRef(stored);
        if (PyErr_Occurred()) return nullptr;
    }
    return compute_signature(f);
}
int set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* name = names.dunder_signature;
    ref dict = borrow(own_dict(as_function(self)));
    if (!dict) return -1;
    if (value != nullptr) return PyDict_SetItem(dict.get(), name, value);
    if (PyDict_DelItem(dict.get(), name) < 0) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                         Py_TYPE(self)->tp_name, name);
        }
        return -1;
    }
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"__globals__", get_globals, readonly, nullptr, nullptr},
    {"__builtins__", get_builtins, readonly, nullptr, nullptr},
    {"__closure__", get_closure, readonly, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as the interpreter pickles its own functions: the
// qualified name, which pickle resolves in the module named by __module__,
// so loading gives back this very object (and copy returns it unchanged).
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    function_object* f = as_function(self);
    Py_VISIT(f->parameter_names);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->constants);
    return 0;
}

int function_clear(PyObject* self) {
    function_object* f = as_function(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    // The parameter names, the constants, the name and the qualified name
    // are str or tuples of str, which cannot take part in a cycle: they are
    // kept until deallocation, so a function called or printed after the
    // collector cleared it (from a finaliser, say) still works.
    return 0;
}

void function_dealloc(PyObject* self) {
    function_object* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->parameter_names);
    Py_CLEAR(f->constants);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Like a function written in Python, the object becomes a bound method when
// it is read as an attribute of an instance.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// A new dict {parameter name: built-in type}, the types looked up by name
// in the builtins the function will run with.
PyObject* make_annotations(const function_record* record, PyObject* parameter_names,
                           PyObject* builtins) {
    ref annotations = steal(PyDict_New());
    if (!annotations) return nullptr;
    for (Py_ssize_t i = 0; i < record->parameter_count; ++i) {
        ref type_name = steal(PyUnicode_FromString(record->parameters[i].annotation));
        if (!type_name) return nullptr;
        ref type = steal(PyObject_GetItem(builtins, type_name.get()));
        if (!type) {
            if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", type_name.get());
            }
            return nullptr;
        }
        if (PyDict_SetItem(annotations.get(), PyTuple_GET_ITEM(parameter_names, i), type.get()) < 0) {
            return nullptr;
        }
    }
    return annotations.release();
}

// The builtins a function defined in `globals` runs with, as the interpreter
// chooses them for its own functions: the namespace's __builtins__ entry (a
// module standing for its dict), else the builtins of the running frame.
PyObject* builtins_of(PyObject* globals) {
    PyObject* entry = PyDict_GetItemWithError(globals, names.dunder_builtins);
    if (entry != nullptr) {
        if (PyModule_Check(entry)) return Py_XNewRef(PyModule_GetDict(entry));
        return Py_NewRef(entry);
    }
    if (PyErr_Occurred()) return nullptr;
    return Py_XNewRef(PyEval_GetBuiltins());
}

}  // namespace

bool init_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) return true;
    // A static type holds one reference to itself for the process's life.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&function_type), 1);
    function_type.tp_name = "quendify.function";
    function_type.tp_basicsize = sizeof(function_object);
    function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR;
    function_type.tp_doc = "A cleaner of the quendify module, called like a Python function.";
    function_type.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    function_type.tp_call = function_call;
    function_type.tp_repr = function_repr;
    function_type.tp_traverse = function_traverse;
    function_type.tp_clear = function_clear;
    function_type.tp_dealloc = function_dealloc;
    function_type.tp_getset = function_getset;
    function_type.tp_methods = function_methods;
    function_type.tp_descr_get = function_descr_get;
    function_type.tp_dictoffset = offsetof(function_object, dict);
    function_type.tp_weaklistoffset = offsetof(function_object, weakrefs);
    function_type.tp_getattro = PyObject_GenericGetAttr;
    function_type.tp_setattro = PyObject_GenericSetAttr;
    return PyType_Ready(&function_type) == 0;
}

PyObject* make_function(const function_record* record, PyObject* globals) {
    if (record->parameter_count > max_parameters) {
        PyErr_Format(PyExc_SystemError, "%s has more parameters than the binder holds", record->name);
        return nullptr;
    }
    ref parameter_names = steal(PyTuple_New(record->parameter_count));
    if (!parameter_names) return nullptr;
    for (Py_ssize_t i = 0; i < record->parameter_count; ++i) {
        PyObject* parameter_name = PyUnicode_InternFromString(record->parameters[i].name);
        if (parameter_name == nullptr) return nullptr;
        PyTuple_SET_ITEM(parameter_names.get(), i, parameter_name);
    }
    ref name = steal(PyUnicode_InternFromString(record->name));
    if (!name) return nullptr;
    ref doc = record->docstring ? steal(PyUnicode_FromString(record->docstring)) : borrow(Py_None);
    if (!doc) return nullptr;
    ref builtins = steal(builtins_of(globals));
    if (!builtins) return nullptr;
    ref annotations = steal(make_annotations(record, parameter_names.get(), builtins.get()));
    if (!annotations) return nullptr;
    ref constants;
    if (record->make_constants != nullptr) {
        constants = steal(record->make_constants());
        if (!constants) return nullptr;
    }

    function_object* f = PyObject_GC_New(function_object, &function_type);
    if (f == nullptr) return nullptr;
    f->record = record;
    f->parameter_names = parameter_names.release();
    f->qualname = Py_NewRef(name.get());
    f->name = name.release();
    f->doc = doc.release();
    f->annotations = annotations.release();
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->dict = nullptr;
    f->globals = Py_NewRef(globals);
    f->builtins = builtins.release();
    f->constants = constants.release();
    f->weakrefs = nullptr;
    f->vectorcall = function_vectorcall;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
}

PyObject* lookup_global(function_object* self, PyObject* name) {
    if (self->globals == nullptr || self->builtins == nullptr) {
        // Only a function already cleared by the collector gets here.
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return nullptr;
    }
    PyObject* value = PyDict_GetItemWithError(self->globals, name);
    if (value != nullptr) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    if (PyDict_CheckExact(self->builtins)) {
        value = PyDict_GetItemWithError(self->builtins, name);
        if (value != nullptr) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    } else {
        value = PyObject_GetItem(self->builtins, name);
        if (value != nullptr) return value;
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

}  // namespace quendify

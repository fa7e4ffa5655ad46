// Function records and the callable type built from them.
//
// A function record is the static description of one cleaner: its name,
// parameters, annotations, docstring and the C++ entry that does the work.
// At initialisation every record becomes a `function_object`, an instance
// of our own callable type that carries the attributes of a function written
// in Python (__name__, __qualname__, __doc__, __defaults__, ...) and binds
// positional and keyword arguments by parameter name, raising the
// interpreter's own binding errors.
#pragma once

#include <Python.h>

#include <cstddef>

namespace quendify {

struct function_object;

// The cleaner entry: receives the function object (for its globals and
// constants) and the filled parameter slots in parameter order. Returns a
// new reference, or nullptr with an exception set.
using implementation_entry = PyObject* (*)(function_object* self, PyObject* const* slots);

// Builds the constants a cleaner keeps for the life of its function object
// (for example the refusal tuples); nullptr means "no constants".
using constants_factory = PyObject* (*)();

// The most parameters a record may have; the binder keeps its slots in a
// fixed array of this size.
constexpr Py_ssize_t max_parameters = 8;

struct parameter {
    const char* name;
    // Name of the built-in type the parameter is annotated with.
    const char* annotation;
};

struct function_record {
    const char* name;
    const parameter* parameters;
    Py_ssize_t parameter_count;
    const char* docstring;  // nullptr: no docstring
    implementation_entry implementation;
    constants_factory make_constants;
};

struct function_object {
    PyObject_HEAD
    const function_record* record;
    PyObject* parameter_names;  // tuple of interned str, in parameter order
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;          // nullptr: unset
    PyObject* annotations;  // nullptr: unset
    PyObject* defaults;     // nullptr stands for none
    PyObject* kwdefaults;   // nullptr stands for none
    PyObject* dict;         // created on first use
    PyObject* globals;
    PyObject* builtins;
    PyObject* constants;  // the record's constants, or nullptr
    PyObject* weakrefs;
    vectorcallfunc vectorcall;
};

extern PyTypeObject function_type;

// Readies the type; call once before creating function objects.
bool init_function_type();

// Creates the function object of `record` with `globals` as its namespace.
// The annotation types are looked up by name in the builtins it runs with.
PyObject* make_function(const function_record* record, PyObject* globals);

// The binder: the type's vector call, and the classic call adapter.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames);
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs);

// Finds `name` as a global of the function: its namespace first, then its
// builtins; raises NameError when neither holds it. Returns a new reference.
PyObject* lookup_global(function_object* self, PyObject* name);

// The three records, defined beside their cleaners.
extern const function_record imports_record;
extern const function_record modules_record;
extern const function_record requirements_record;

}  // namespace quendify

// The argument binder of the cleaners' function objects.
//
// A call is mapped onto the parameter slots in a fixed order: keywords
// first, in the caller's order, then positional arguments, then defaults
// for what is still empty, and only then the count of positional
// arguments. The first error ends the call, so an unknown keyword is
// reported even when the positional arguments are wrong too. Every message
// names the function by its current __qualname__.
#include "function_record.hpp"

#include "ref.hpp"

#include <algorithm>
#include <array>

namespace quendify {

namespace {

using slot_array = std::array<PyObject*, max_parameters>;

// Parameter indices, in parameter order, of the slots left empty.
struct missing_list {
    std::array<Py_ssize_t, max_parameters> index;
    std::size_t count = 0;
};

// The index of the parameter called `keyword`, or -1: identity with the
// interned parameter names first (what the compiler passes), then equality.
Py_ssize_t find_parameter(PyObject* parameter_names, PyObject* keyword) {
    Py_ssize_t count = PyTuple_GET_SIZE(parameter_names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(parameter_names, i) == keyword) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(parameter_names, i), keyword) == 0) return i;
    }
    return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
PyObject* join_missing_names(PyObject* parameter_names, const missing_list& missing) {
    std::size_t count = missing.count;
    ref text = steal(PyUnicode_FromString(""));
    for (std::size_t i = 0; i < count && text; ++i) {
        const char* separator = "";
        if (i > 0) separator = count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        text = steal(PyUnicode_FromFormat("%U%s%R", text.get(), separator,
                                          PyTuple_GET_ITEM(parameter_names, missing.index[i])));
    }
    return text.release();
}

void raise_missing(function_object* f, const missing_list& missing) {
    ref listed = steal(join_missing_names(f->parameter_names, missing));
    if (!listed) return;
    Py_ssize_t count = static_cast<Py_ssize_t>(missing.count);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, count, count == 1 ? "" : "s", listed.get());
}

void raise_too_many(function_object* f, Py_ssize_t parameter_count, Py_ssize_t with_default,
                    Py_ssize_t given) {
    const char* plural = parameter_count == 1 ? "" : "s";
    if (with_default > 0) {
        PyErr_Format(PyExc_TypeError,
                     "%U() takes from %zd to %zd positional argument%s but %zd were given",
                     f->qualname, parameter_count - with_default, parameter_count, plural, given);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd were given",
                     f->qualname, parameter_count, plural, given);
    }
}

// Fills `slots` (borrowed references) from the call; false with the binding
// error set when the call does not fit the parameters.
bool bind(function_object* f, PyObject* const* args, Py_ssize_t nargs, PyObject* const* keyword_names,
          PyObject* const* keyword_values, Py_ssize_t nkeywords, slot_array& slots) {
    PyObject* parameter_names = f->parameter_names;
    Py_ssize_t parameter_count = PyTuple_GET_SIZE(parameter_names);

    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = keyword_names[k];
        if (!PyUnicode_Check(keyword)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        Py_ssize_t index = find_parameter(parameter_names, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname,
                         keyword);
            return false;
        }
        // Only a call made from C can name a parameter twice; the value is
        // not silently dropped, the call is refused as the interpreter does.
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname,
                         PyTuple_GET_ITEM(parameter_names, index));
            return false;
        }
        slots[index] = keyword_values[k];
    }

    Py_ssize_t positional = std::min(nargs, parameter_count);
    for (Py_ssize_t j = 0; j < positional; ++j) {
        if (slots[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname,
                         PyTuple_GET_ITEM(parameter_names, j));
            return false;
        }
        slots[j] = args[j];
    }

    // A defaults tuple longer than the parameter list gives its last
    // elements, as the interpreter does for its own functions.
    PyObject* defaults = f->defaults;
    Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    Py_ssize_t with_default = std::min(default_count, parameter_count);
    Py_ssize_t first_default = parameter_count - with_default;
    Py_ssize_t skipped_defaults = default_count - with_default;
    missing_list missing;
    for (Py_ssize_t i = 0; i < parameter_count; ++i) {
        if (slots[i] != nullptr) continue;
        if (i >= first_default) {
            slots[i] = PyTuple_GET_ITEM(defaults, skipped_defaults + i - first_default);
        } else {
            missing.index[missing.count++] = i;
        }
    }
    if (missing.count > 0) {
        raise_missing(f, missing);
        return false;
    }

    if (nargs > parameter_count) {
        raise_too_many(f, parameter_count, with_default, nargs);
        return false;
    }
    return true;
}

// Runs the cleaner on the bound slots, one per parameter. The slots hold
// references of their own for the whole call: the cleaner may run Python
// code that replaces __defaults__ or empties the caller's keyword dict.
PyObject* call_bound(function_object* f, PyObject* const* slots) {
    Py_ssize_t parameter_count = f->record->parameter_count;
    for (Py_ssize_t i = 0; i < parameter_count; ++i) Py_INCREF(slots[i]);
    ref keep_alive = borrow(reinterpret_cast<PyObject*>(f));
    PyObject* result = nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        result = f->record->implementation(f, slots);
        Py_LeaveRecursiveCall();
    }
    for (Py_ssize_t i = 0; i < parameter_count; ++i) Py_DECREF(slots[i]);
    return result;
}

}  // namespace

// The common call, every parameter given by position and no keyword, binds
// without a step that could fail: the arguments are the slots, in order.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    function_object* f = reinterpret_cast<function_object*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && nargs == f->record->parameter_count) return call_bound(f, args);
    Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    slot_array slots{};
    PyObject* const* keyword_names = kwnames ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
    if (!bind(f, args, nargs, keyword_names, args + nargs, nkeywords, slots)) return nullptr;
    return call_bound(f, slots.data());
}

// The classic call, a thin adapter: the keyword dict is read in its order
// into name and value arrays, then bound exactly as a vector call. A dict
// has no repeated keys, so at most one keyword per parameter can bind and
// the one after those is sure to fail: the rest need not be read.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    function_object* f = reinterpret_cast<function_object*>(callable);
    constexpr Py_ssize_t readable = max_parameters + 1;
    std::array<PyObject*, readable> keyword_names{};
    std::array<PyObject*, readable> keyword_values{};
    Py_ssize_t nkeywords = 0;
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (nkeywords < readable && PyDict_Next(kwargs, &position, &key, &value)) {
            keyword_names[nkeywords] = key;
            keyword_values[nkeywords] = value;
            ++nkeywords;
        }
    }
    slot_array slots{};
    if (!bind(f, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), keyword_names.data(),
              keyword_values.data(), nkeywords, slots)) {
        return nullptr;
    }
    return call_bound(f, slots.data());
}

}  // namespace quendify

// The generic object operations the cleaners are written in: a method
// looked up on the object and called, and unpacking by iteration with the
// interpreter's own errors.
#pragma once

#include "../module/ref.hpp"

namespace quendify {

// obj.name(*args), a new reference or an empty ref with the error set.
template <class... Args>
ref call_method(PyObject* self, PyObject* name, Args... args) {
    PyObject* stack[] = {self, args...};
    return steal(PyObject_VectorcallMethod(name, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// Iterates `iterable` into at most two values, as `a, b = iterable` does:
// returns how many were obtained (0, 1 or 2), or -1 with the error set.
// A third value raises "too many values to unpack (expected 2)"; fewer than
// two is left to the caller, which raises or falls back.
inline int unpack_up_to_two(PyObject* iterable, ref& first, ref& second) {
    ref iterator = steal(PyObject_GetIter(iterable));
    if (!iterator) {
        PyTypeObject* type = Py_TYPE(iterable);
        if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && !PySequence_Check(iterable)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        return -1;
    }
    ref* targets[] = {&first, &second};
    for (int obtained = 0; obtained < 2; ++obtained) {
        *targets[obtained] = steal(PyIter_Next(iterator.get()));
        if (!*targets[obtained]) return PyErr_Occurred() ? -1 : obtained;
    }
    ref extra = steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 2;
}

inline void raise_not_enough_values(int obtained) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", 2, obtained);
}

// The truth of a new reference: 1, 0, or -1 with the error set (also when
// `value` is empty because the call that made it failed).
inline int truth(const ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

}  // namespace quendify

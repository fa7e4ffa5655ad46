// State a cleaner's function object keeps from one call to the next: an
// object of type T in a capsule that the function object holds as its
// constants (function_record's make_constants), made with the function
// object and destroyed with it.
#pragma once

#include <Python.h>

#include <new>

namespace quendify {

// A capsule named `name` holding a new T; nullptr with MemoryError.
template <class T>
PyObject* make_kept_state(const char* name) {
    auto* state = new (std::nothrow) T();
    if (state == nullptr) return PyErr_NoMemory();
    // The destructor finds the capsule's name on the capsule itself: a
    // lambda that captures nothing may be its destructor function.
    PyObject* holder = PyCapsule_New(state, name, [](PyObject* capsule) {
        delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    });
    if (holder == nullptr) delete state;
    return holder;
}

// The T in a capsule that make_kept_state made.
template <class T>
T& kept_state(PyObject* holder, const char* name) {
    return *static_cast<T*>(PyCapsule_GetPointer(holder, name));
}

}  // namespace quendify

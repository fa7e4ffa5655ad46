// The module's one owned-reference type.
//
// `ref` owns exactly one strong reference (or none). It is move-only, so a
// reference can never be released twice, and its destructor releases what
// it still holds, so every early return and every exception path cleans up.
// Ownership is written at the call site: `steal(...)` for a new reference a
// C-API call returned, `borrow(...)` for a borrowed one we want to keep.
#pragma once

#include <Python.h>

#include <utility>

namespace quendify {

class ref {
public:
    ref() noexcept = default;
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ref& operator=(ref&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~ref() { Py_XDECREF(object_); }

    static ref steal(PyObject* object) noexcept { return ref(object); }
    static ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return ref(object);
    }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference back to the caller, once: the ref is empty after.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Releases what it holds, and holds `object` (a new reference, or
    // none) instead. The old reference goes last: its release may run
    // code that reads this ref.
    void reset(PyObject* object = nullptr) noexcept { Py_XDECREF(std::exchange(object_, object)); }

private:
    explicit ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

inline ref steal(PyObject* object) noexcept { return ref::steal(object); }
inline ref borrow(PyObject* object) noexcept { return ref::borrow(object); }

}  // namespace quendify

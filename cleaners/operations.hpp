// The generic object operations the cleaners are written in: a method
// looked up on the object and called, and unpacking by iteration with the
// interpreter's own errors.
#pragma once

#include "../module/names.hpp"
#include "../module/ref.hpp"

namespace quendify {

// A new empty list that the collector does not track. Caller code that
// runs while a cleaner works (a __hash__, a __format__, a finaliser) cannot
// reach it through gc.get_objects or gc.get_referrers, so it holds exactly
// what the cleaner put in it: its items may be read by index and its size
// trusted across such calls. Nothing else ever refers to it, so it cannot
// be part of a cycle the collector would have to see. A list handed to the
// caller is tracked first (`track`).
inline ref untracked_list(Py_ssize_t size = 0) {
    ref list = steal(PyList_New(size));
    if (list) PyObject_GC_UnTrack(list.get());
    return list;
}

// A list that a method handed back and that nothing else refers to (a str
// method's fresh list of lines or parts) is as internal as one the cleaner
// made, and is untracked alike. A list someone else still holds stays as it
// is: it is theirs to change, and the cleaner reads it as a for loop would.
inline ref adopted(ref list) {
    if (list && PyList_CheckExact(list.get()) && Py_REFCNT(list.get()) == 1) PyObject_GC_UnTrack(list.get());
    return list;
}

// Iterates an object as a for loop does. An exact list is read by index,
// its size read again at every step as its own iterator would, so that no
// iterator object exists that caller code could find and follow to the
// list.
class for_each {
public:
    // Check `ok()` before the first `next()`.
    explicit for_each(PyObject* iterable) : list_(PyList_CheckExact(iterable) ? iterable : nullptr) {
        if (!list_) iterator_ = steal(PyObject_GetIter(iterable));
    }
    bool ok() const { return list_ || iterator_; }

    // The next item; empty at the end, and on error with the error set.
    ref next() {
        if (iterator_) return steal(PyIter_Next(iterator_.get()));
        if (index_ >= PyList_GET_SIZE(list_)) return {};
        return borrow(PyList_GET_ITEM(list_, index_++));
    }

private:
    PyObject* list_;
    ref iterator_;
    Py_ssize_t index_ = 0;
};

// Lets the collector see `object` again, before the caller gets it.
inline void track(PyObject* object) {
    if (!PyObject_GC_IsTracked(object)) PyObject_GC_Track(object);
}

// obj.name(*args), a new reference or an empty ref with the error set.
template <class... Args>
ref call_method(PyObject* self, PyObject* name, Args... args) {
    PyObject* stack[] = {self, args...};
    return steal(PyObject_VectorcallMethod(name, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// Errors, the one way every helper of the cleaners reports them: a helper
// that makes an object returns it as a ref, empty with the error set; one
// that answers a question (a truth, a position, a count) returns false
// with the error set, or true with the answer in its last parameter.

// Iterates `iterable` into at most two values, as `a, b = iterable` does:
// `obtained` is how many were (0, 1 or 2). A third value raises "too many
// values to unpack (expected 2)"; fewer than two is left to the caller,
// which raises or falls back.
inline bool unpack_up_to_two(PyObject* iterable, ref& first, ref& second, int& obtained) {
    for_each items(iterable);
    if (!items.ok()) {
        PyTypeObject* type = Py_TYPE(iterable);
        if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && !PySequence_Check(iterable)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        return false;
    }
    ref* targets[] = {&first, &second};
    for (obtained = 0; obtained < 2; ++obtained) {
        *targets[obtained] = items.next();
        if (!*targets[obtained]) return !PyErr_Occurred();
    }
    ref extra = items.next();
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

inline void raise_not_enough_values(int obtained) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", 2, obtained);
}

// The truth of `value`.
inline bool is_true(PyObject* value, bool& answer) {
    int result = PyObject_IsTrue(value);
    answer = result > 0;
    return result >= 0;
}

// The truth of a new reference; false also when `value` is empty because
// the call that made it failed.
inline bool truth(const ref& value, bool& answer) { return value && is_true(value.get(), answer); }

// `item in container`, by the sequence protocol.
inline bool contains(PyObject* container, PyObject* item, bool& answer) {
    int result = PySequence_Contains(container, item);
    answer = result > 0;
    return result >= 0;
}

// isinstance(value, type).
inline bool is_instance(PyObject* value, PyObject* type, bool& answer) {
    int result = PyObject_IsInstance(value, type);
    answer = result > 0;
    return result >= 0;
}

// `a == b` or `a != b` (`op`), tested for truth.
inline bool compare(PyObject* a, PyObject* b, int op, bool& answer) {
    return truth(steal(PyObject_RichCompare(a, b, op)), answer);
}

// text.startswith(prefixes).
inline bool starts_with(PyObject* text, PyObject* prefixes, bool& answer) {
    return truth(call_method(text, names.startswith, prefixes), answer);
}

}  // namespace quendify

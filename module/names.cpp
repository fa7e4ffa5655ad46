#include "names.hpp"

#include <string_view>

namespace quendify {

constant_names names;

namespace {

// A tuple of one-character strs, one for each character of `characters`.
PyObject* tuple_of(std::string_view characters) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(characters.size()));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        PyObject* item = PyUnicode_FromStringAndSize(&characters[i], 1);
        if (!item) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyUnicode_InternInPlace(&item);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
    }
    return tuple;
}

// The whitespace of str.strip(), read off the interpreter's own test, and
// the backslash. Unicode has no whitespace beyond its first plane.
PyObject* blanks_and_backslash() {
    Py_UCS4 found[64];
    Py_ssize_t count = 0;
    for (Py_UCS4 ch = 0; ch <= 0xffff && count < 63; ++ch) {
        if (Py_UNICODE_ISSPACE(ch)) found[count++] = ch;
    }
    found[count++] = '\\';
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, found, count);
}

}  // namespace

bool init_names() {
    static bool ready = false;
    if (ready) return true;
    // On failure the constants made so far are kept: a later import retries
    // and simply overwrites the ones it makes again, which at worst leaks a
    // few small objects once, after an allocation already failed.
#define QUENDIFY_CREATE(field, text) \
    if (!(names.field = PyUnicode_InternFromString(text))) return false;
    QUENDIFY_STR_NAMES(QUENDIFY_CREATE)
#undef QUENDIFY_CREATE
    if (!(names.zero = PyLong_FromLong(0))) return false;
    if (!(names.one = PyLong_FromLong(1))) return false;
    if (!(names.minus_one = PyLong_FromLong(-1))) return false;
    if (!(names.minus_two = PyLong_FromLong(-2))) return false;
#define QUENDIFY_CREATE(field, text) \
    if (!(names.field = tuple_of(literal::field))) return false;
    QUENDIFY_CHARACTER_SETS(QUENDIFY_CREATE)
#undef QUENDIFY_CREATE
    if (!(names.blanks_and_backslash = blanks_and_backslash())) return false;
    ready = true;
    return true;
}

}  // namespace quendify

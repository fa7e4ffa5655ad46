#include "names.hpp"

#include <initializer_list>

namespace quendify {

constant_names names;

namespace {

PyObject* tuple_of(std::initializer_list<const char*> texts) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(texts.size()));
    if (!tuple) return nullptr;
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        PyObject* item = PyUnicode_InternFromString(text);
        if (!item) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i++, item);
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
    if (!(names.comment_or_option = tuple_of({"#", "-"}))) return false;
    if (!(names.path_starts = tuple_of({".", "/", "~"}))) return false;
    if (!(names.version_operators = tuple_of({"<", ">", "=", "!", "~", "("}))) return false;
    if (!(names.blanks_and_backslash = blanks_and_backslash())) return false;
    ready = true;
    return true;
}

}  // namespace quendify

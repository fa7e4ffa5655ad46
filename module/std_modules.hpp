// The names of the interpreter's standard-library modules, which a
// requirement file never needs to install.
#pragma once

#include <Python.h>

namespace quendify {

// A new list of new str objects, one per name, in table order. Every call
// builds a fresh list: callers may change it without touching the table.
PyObject* make_std_modules();

}  // namespace quendify

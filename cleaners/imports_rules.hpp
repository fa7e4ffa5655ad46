// The import rewriter's rules that its generic path states and its fast
// path reuses where it meets objects it cannot read in place: building
// class_dict from the module list, and making the line of a listed name.
#pragma once

#include "../module/function_record.hpp"
#include "../module/ref.hpp"

namespace quendify {

// class name (element 1 of a pair) -> module name (element 0); a later
// pair for the same class replaces the module of an earlier one. The dict
// is untracked by the collector.
ref build_class_dict(PyObject* module_list);

// "from <package_name>.<module_name> import <obj>", each value formatted.
ref rewritten_line(PyObject* package_name, PyObject* module_name, PyObject* obj);

// The fast path: `code` is an exact str. The same result and the same
// errors, in the same order, as the generic path.
// `self` keeps the lookup it reuses (kept_lookup, its constants).
PyObject* rewrite_exact_str(function_object* self, PyObject* package_name, PyObject* module_list, PyObject* code);

}  // namespace quendify

// quendify_python_imports: moves imported classes to their own modules of
// a package.
//
// Every line that starts with "from" and imports a listed class becomes one
// line per listed class, "from <package>.<module> import <class>", followed
// by the line reduced to the names it imports that are not listed, so that
// nothing the source imported is lost. Other lines are copied unchanged and
// the result is joined by "\n".
//
// This file is the generic path, which works through method calls on
// whatever objects it is given, and the entry. An exact str `code` takes
// the fast path (imports_fast.cpp), which copies the text's buffer into the
// result as it reads it, in one pass; both give the same results and raise
// the same errors in the same order.
#include "imports_rules.hpp"

#include "class_lookup.hpp"
#include "../module/function_record.hpp"
#include "../module/names.hpp"
#include "operations.hpp"

#include <initializer_list>

namespace quendify {

// class_dict is never tracked by the collector while caller code runs (the
// pairs' __getitem__, the names' __hash__ and __eq__ here, formatting and
// comparisons later), so that code can neither change it nor keep it: the
// dict starts untracked, and the interpreter, which tracks a dict again
// when a trackable key or value goes in, is undone after every insertion.
ref build_class_dict(PyObject* module_list) {
    ref class_dict = steal(PyDict_New());
    if (!class_dict) return {};
    PyObject_GC_UnTrack(class_dict.get());
    for_each modules(module_list);
    if (!modules.ok()) return {};
    while (ref module = modules.next()) {
        ref class_name = steal(PyObject_GetItem(module.get(), names.one));
        if (!class_name) return {};
        ref module_name = steal(PyObject_GetItem(module.get(), names.zero));
        if (!module_name) return {};
        if (PyDict_SetItem(class_dict.get(), class_name.get(), module_name.get()) < 0) return {};
        PyObject_GC_UnTrack(class_dict.get());
    }
    if (PyErr_Occurred()) return {};
    return class_dict;
}

namespace {

ref format_value(PyObject* value) { return steal(PyObject_Format(value, names.empty)); }

}  // namespace

ref rewritten_line(PyObject* package_name, PyObject* module_name, PyObject* obj) {
    ref package_text = format_value(package_name);
    if (!package_text) return {};
    ref module_text = format_value(module_name);
    if (!module_text) return {};
    ref obj_text = format_value(obj);
    if (!obj_text) return {};
    ref pieces = steal(PyTuple_Pack(6, names.from_space, package_text.get(), names.dot, module_text.get(),
                                    names.space_import_space, obj_text.get()));
    if (!pieces) return {};
    return steal(PyUnicode_Join(names.empty, pieces.get()));
}

namespace {

// Splits a from-line into the text before and after its "import" keyword.
// The keyword is looked for with a blank on each side first, so that a
// module path such as "app.importers" is not cut inside a word; only a line
// without that form falls back to the bare word. `split` tells whether the
// line holds an "import" at all.
bool split_from_line(PyObject* code_line, ref& import_source, ref& import_object, bool& split) {
    for (PyObject* separator : {names.space_import_space, names.import}) {
        ref parts = adopted(call_method(code_line, names.split, separator, names.one));
        if (!parts) return false;
        int obtained;
        if (!unpack_up_to_two(parts.get(), import_source, import_object, obtained)) return false;
        split = obtained == 2;
        if (split) return true;
    }
    return true;
}

// The comma-separated parts of `import_object`, each stripped.
ref split_import_objects(PyObject* import_object) {
    ref parts = adopted(call_method(import_object, names.split, names.comma));
    if (!parts) return {};
    ref import_objects = untracked_list();
    if (!import_objects) return {};
    for_each part_items(parts.get());
    if (!part_items.ok()) return {};
    while (ref part = part_items.next()) {
        ref stripped = call_method(part.get(), names.strip);
        if (!stripped || PyList_Append(import_objects.get(), stripped.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return import_objects;
}

// The from-line reduced to its unlisted names: the source without trailing
// blanks, " import ", the names joined by ", ", and a final "," when the
// line itself ended with one (a parenthesised list that goes on below).
ref reduced_line(PyObject* import_source, PyObject* unlisted, bool ends_with_comma) {
    ref source = call_method(import_source, names.rstrip);
    if (!source) return {};
    ref listed = steal(PyUnicode_Join(names.comma_space, unlisted));
    if (!listed) return {};
    ref pieces = steal(PyTuple_Pack(4, source.get(), names.space_import_space, listed.get(),
                                    ends_with_comma ? names.comma : names.empty));
    if (!pieces) return {};
    // The join checks that every piece is a str, whatever rstrip returned.
    return steal(PyUnicode_Join(names.empty, pieces.get()));
}

// Rewrites one line that starts with "from": `rewritten` tells whether
// lines were written in its place; when not, the line is to be copied
// unchanged.
bool rewrite_from_line(PyObject* code_line, PyObject* package_name, PyObject* class_dict, PyObject* modified_lines,
                       bool& rewritten) {
    rewritten = false;
    ref import_source, import_object;
    bool split;
    if (!split_from_line(code_line, import_source, import_object, split)) return false;
    if (!split) return true;
    ref import_objects = split_import_objects(import_object.get());
    if (!import_objects) return false;

    // Both lists are untracked: the caller's code that runs below (the
    // names' __hash__, __eq__, __format__ and __bool__, a key's __eq__)
    // cannot reach them, so the borrowed names stay alive and the count
    // stays true.
    ref unlisted = untracked_list();
    if (!unlisted) return false;
    Py_ssize_t count = PyList_GET_SIZE(import_objects.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* obj = PyList_GET_ITEM(import_objects.get(), i);
        int listed = PyDict_Contains(class_dict, obj);
        if (listed < 0) return false;
        if (listed) {
            ref module_name = steal(PyObject_GetItem(class_dict, obj));
            if (!module_name) return false;
            ref line = rewritten_line(package_name, module_name.get(), obj);
            if (!line || PyList_Append(modified_lines, line.get()) < 0) return false;
            rewritten = true;
            continue;
        }
        bool non_empty;
        if (!is_true(obj, non_empty)) return false;
        if (non_empty && PyList_Append(unlisted.get(), obj) < 0) return false;
    }
    if (!rewritten || PyList_GET_SIZE(unlisted.get()) == 0) return true;

    bool last_non_empty;
    if (!is_true(PyList_GET_ITEM(import_objects.get(), count - 1), last_non_empty)) return false;
    ref line = reduced_line(import_source.get(), unlisted.get(), !last_non_empty);
    return line && PyList_Append(modified_lines, line.get()) == 0;
}

PyObject* rewrite_lines(PyObject* package_name, PyObject* module_list, PyObject* code) {
    ref code_lines = adopted(call_method(code, names.splitlines));
    if (!code_lines) return nullptr;
    ref class_dict = build_class_dict(module_list);
    if (!class_dict) return nullptr;
    ref modified_lines = untracked_list();
    if (!modified_lines) return nullptr;

    for_each lines(code_lines.get());
    if (!lines.ok()) return nullptr;
    while (ref code_line = lines.next()) {
        bool from_line;
        if (!truth(call_method(code_line.get(), names.startswith, names.from), from_line)) return nullptr;
        if (from_line) {
            bool rewritten;
            if (!rewrite_from_line(code_line.get(), package_name, class_dict.get(), modified_lines.get(), rewritten)) {
                return nullptr;
            }
            if (rewritten) continue;
        }
        if (PyList_Append(modified_lines.get(), code_line.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_Join(names.newline, modified_lines.get());
}

// ---------------------------------------------------------------------------
// The entry.

PyObject* quendify_python_imports(function_object* self, PyObject* const* slots) {
    PyObject* package_name = slots[0];
    PyObject* module_list = slots[1];
    PyObject* code = slots[2];
    if (PyUnicode_CheckExact(code)) return rewrite_exact_str(self, package_name, module_list, code);
    return rewrite_lines(package_name, module_list, code);
}

const parameter imports_parameters[] = {
    {"package_name", "str"},
    {"module_list", "list"},
    {"code", "str"},
};

}  // namespace

const function_record imports_record = {
    "quendify_python_imports",
    imports_parameters,
    3,
    "Python imports re-organization\n\n    Args:\n        package_name: Package Name\n"
    "        module_list: Module List as [module_name, class_name]\n        code: code lines\n\n"
    "    Returns:\n        modified code lines\n    ",
    quendify_python_imports,
    kept_lookup::make_holder,
};

}  // namespace quendify

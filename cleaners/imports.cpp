// quendify_python_imports: moves imported classes to their own modules of
// a package.
//
// Every line that starts with "from" and imports a listed class becomes one
// line per listed class, "from <package>.<module> import <class>", followed
// by the line reduced to the names it imports that are not listed, so that
// nothing the source imported is lost. Other lines are copied unchanged and
// the result is joined by "\n".
#include "../module/function_record.hpp"
#include "../module/names.hpp"
#include "operations.hpp"

#include <initializer_list>

namespace quendify {

namespace {

// class name (element 1 of a pair) -> module name (element 0); a later
// pair for the same class replaces the module of an earlier one.
ref build_class_dict(PyObject* module_list) {
    ref class_dict = steal(PyDict_New());
    if (!class_dict) return {};
    ref iterator = steal(PyObject_GetIter(module_list));
    if (!iterator) return {};
    while (ref module = steal(PyIter_Next(iterator.get()))) {
        ref class_name = steal(PyObject_GetItem(module.get(), names.one));
        if (!class_name) return {};
        ref module_name = steal(PyObject_GetItem(module.get(), names.zero));
        if (!module_name) return {};
        if (PyDict_SetItem(class_dict.get(), class_name.get(), module_name.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return class_dict;
}

// Splits a from-line into the text before and after its "import" keyword.
// The keyword is looked for with a blank on each side first, so that a
// module path such as "app.importers" is not cut inside a word; only a line
// without that form falls back to the bare word. Returns 1 when the line
// splits, 0 when it holds no "import" at all, -1 on error.
int split_from_line(PyObject* code_line, ref& import_source, ref& import_object) {
    for (PyObject* separator : {names.space_import_space, names.import}) {
        ref parts = call_method(code_line, names.split, separator, names.one);
        if (!parts) return -1;
        int obtained = unpack_up_to_two(parts.get(), import_source, import_object);
        if (obtained < 0) return -1;
        if (obtained == 2) return 1;
    }
    return 0;
}

// The comma-separated parts of `import_object`, each stripped.
ref split_import_objects(PyObject* import_object) {
    ref parts = call_method(import_object, names.split, names.comma);
    if (!parts) return {};
    ref import_objects = steal(PyList_New(0));
    if (!import_objects) return {};
    ref iterator = steal(PyObject_GetIter(parts.get()));
    if (!iterator) return {};
    while (ref part = steal(PyIter_Next(iterator.get()))) {
        ref stripped = call_method(part.get(), names.strip);
        if (!stripped || PyList_Append(import_objects.get(), stripped.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return import_objects;
}

ref format_value(PyObject* value) { return steal(PyObject_Format(value, names.empty)); }

// "from <package_name>.<module> import <obj>", each value formatted.
ref rewritten_line(PyObject* package_name, PyObject* module_name, PyObject* obj) {
    ref package_text = format_value(package_name);
    if (!package_text) return {};
    ref module_text = format_value(module_name);
    if (!module_text) return {};
    ref obj_text = format_value(obj);
    if (!obj_text) return {};
    return steal(PyUnicode_FromFormat("from %U.%U import %U", package_text.get(), module_text.get(),
                                      obj_text.get()));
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

// Rewrites one line that starts with "from". Returns 1 when lines were
// written in its place, 0 when the line is to be copied unchanged, -1 on
// error.
int rewrite_from_line(PyObject* code_line, PyObject* package_name, PyObject* class_dict,
                      PyObject* modified_lines) {
    ref import_source, import_object;
    int split = split_from_line(code_line, import_source, import_object);
    if (split <= 0) return split;
    ref import_objects = split_import_objects(import_object.get());
    if (!import_objects) return -1;

    bool modified = false;
    ref unlisted = steal(PyList_New(0));
    if (!unlisted) return -1;
    Py_ssize_t count = PyList_GET_SIZE(import_objects.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* obj = PyList_GET_ITEM(import_objects.get(), i);
        int listed = PyDict_Contains(class_dict, obj);
        if (listed < 0) return -1;
        if (listed) {
            ref module_name = steal(PyObject_GetItem(class_dict, obj));
            if (!module_name) return -1;
            ref line = rewritten_line(package_name, module_name.get(), obj);
            if (!line || PyList_Append(modified_lines, line.get()) < 0) return -1;
            modified = true;
            continue;
        }
        int non_empty = PyObject_IsTrue(obj);
        if (non_empty < 0) return -1;
        if (non_empty && PyList_Append(unlisted.get(), obj) < 0) return -1;
    }
    if (!modified) return 0;
    if (PyList_GET_SIZE(unlisted.get()) == 0) return 1;

    int last_non_empty = PyObject_IsTrue(PyList_GET_ITEM(import_objects.get(), count - 1));
    if (last_non_empty < 0) return -1;
    ref line = reduced_line(import_source.get(), unlisted.get(), last_non_empty == 0);
    if (!line || PyList_Append(modified_lines, line.get()) < 0) return -1;
    return 1;
}

PyObject* quendify_python_imports(function_object*, PyObject* const* slots) {
    PyObject* package_name = slots[0];
    PyObject* module_list = slots[1];
    PyObject* code = slots[2];

    ref code_lines = call_method(code, names.splitlines);
    if (!code_lines) return nullptr;
    ref class_dict = build_class_dict(module_list);
    if (!class_dict) return nullptr;
    ref modified_lines = steal(PyList_New(0));
    if (!modified_lines) return nullptr;

    ref iterator = steal(PyObject_GetIter(code_lines.get()));
    if (!iterator) return nullptr;
    while (ref code_line = steal(PyIter_Next(iterator.get()))) {
        int from_line = truth(call_method(code_line.get(), names.startswith, names.from));
        if (from_line < 0) return nullptr;
        if (from_line) {
            int rewritten = rewrite_from_line(code_line.get(), package_name, class_dict.get(),
                                              modified_lines.get());
            if (rewritten < 0) return nullptr;
            if (rewritten) continue;
        }
        if (PyList_Append(modified_lines.get(), code_line.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_Join(names.newline, modified_lines.get());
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
    nullptr,
};

}  // namespace quendify

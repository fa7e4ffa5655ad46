// quendify_python_modules: checks a list of [module_name, class_name]
// pairs and shortens the module names.
//
// A dotted module name is shortened to its last component, or to the one
// before it when the last is "py". Pairs whose short name is "main" are
// dropped; every other short name must equal its class name once
// underscores are removed and both are lowered. The outcome is a status
// pair: (list of new [short name, class name] lists, "") or one of three
// refusal tuples, the same objects for every call.
#include "../module/function_record.hpp"
#include "../module/names.hpp"
#include "operations.hpp"

namespace quendify {

namespace {

enum refusal : Py_ssize_t { not_a_list, wrong_length, names_differ, refusal_count };

const char* const refusal_messages[refusal_count] = {
    "Value must be a List",
    "Item must has two components: module name and class name",
    "Module Name Should have similar name as Class Name",
};

// The refusal tuples ("", message), made once per function object.
PyObject* make_refusals() {
    ref refusals = steal(PyTuple_New(refusal_count));
    if (!refusals) return nullptr;
    for (Py_ssize_t i = 0; i < refusal_count; ++i) {
        ref message = steal(PyUnicode_FromString(refusal_messages[i]));
        if (!message) return nullptr;
        PyObject* status = PyTuple_Pack(2, names.empty, message.get());
        if (status == nullptr) return nullptr;
        PyTuple_SET_ITEM(refusals.get(), i, status);
    }
    return refusals.release();
}

PyObject* refuse(function_object* self, refusal reason) {
    return Py_NewRef(PyTuple_GET_ITEM(self->constants, reason));
}

// Python's `a == b` or `a != b`, tested for truth: 1, 0 or -1.
int compare(PyObject* a, PyObject* b, int op) {
    ref result = steal(PyObject_RichCompare(a, b, op));
    return truth(result);
}

// The short module name: the last component of a dotted name, or the one
// before it when the last is "py"; a name of one component stays as it is.
ref short_module_name(ref module_name) {
    ref name_parts = call_method(module_name.get(), names.split, names.dot);
    if (!name_parts) return {};
    Py_ssize_t part_count = PyObject_Length(name_parts.get());
    if (part_count < 0) return {};
    if (part_count <= 1) return module_name;
    ref last = steal(PyObject_GetItem(name_parts.get(), names.minus_one));
    if (!last) return {};
    int is_py = compare(last.get(), names.py, Py_EQ);
    if (is_py < 0) return {};
    if (is_py) return steal(PyObject_GetItem(name_parts.get(), names.minus_two));
    return last;
}

// 1 when the module's key (underscores removed, lowered) differs from the
// class's key (lowered), 0 when they match, -1 on error.
int keys_differ(PyObject* module_name, PyObject* class_name) {
    ref without_underscores = call_method(module_name, names.replace, names.underscore, names.empty);
    if (!without_underscores) return -1;
    ref module_key = call_method(without_underscores.get(), names.lower);
    if (!module_key) return -1;
    ref class_key = call_method(class_name, names.lower);
    if (!class_key) return -1;
    return compare(module_key.get(), class_key.get(), Py_NE);
}

PyObject* quendify_python_modules(function_object* self, PyObject* const* slots) {
    PyObject* value = slots[0];
    ref output = steal(PyList_New(0));
    if (!output) return nullptr;
    int is_list = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyList_Type));
    if (is_list < 0) return nullptr;
    if (!is_list) return refuse(self, not_a_list);

    ref iterator = steal(PyObject_GetIter(value));
    if (!iterator) return nullptr;
    while (ref item = steal(PyIter_Next(iterator.get()))) {
        Py_ssize_t length = PyObject_Length(item.get());
        if (length < 0) return nullptr;
        if (length != 2) return refuse(self, wrong_length);

        ref module_name, class_name;
        int obtained = unpack_up_to_two(item.get(), module_name, class_name);
        if (obtained < 0) return nullptr;
        if (obtained < 2) {
            raise_not_enough_values(obtained);
            return nullptr;
        }

        module_name = short_module_name(std::move(module_name));
        if (!module_name) return nullptr;
        int is_main = compare(module_name.get(), names.main, Py_EQ);
        if (is_main < 0) return nullptr;
        if (is_main) continue;

        int differ = keys_differ(module_name.get(), class_name.get());
        if (differ < 0) return nullptr;
        if (differ) return refuse(self, names_differ);

        ref pair = steal(PyList_New(2));
        if (!pair) return nullptr;
        PyList_SET_ITEM(pair.get(), 0, module_name.release());
        PyList_SET_ITEM(pair.get(), 1, class_name.release());
        if (PyList_Append(output.get(), pair.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyTuple_Pack(2, output.get(), names.empty);
}

const parameter modules_parameters[] = {
    {"value", "list"},
};

}  // namespace

const function_record modules_record = {
    "quendify_python_modules",
    modules_parameters,
    1,
    nullptr,
    quendify_python_modules,
    make_refusals,
};

}  // namespace quendify

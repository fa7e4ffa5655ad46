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
#include "str_view.hpp"
#include "traced_vector.hpp"

#include <new>
#include <utility>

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

// The short module name: the last component of a dotted name, or the one
// before it when the last is "py"; a name of one component stays as it is.
ref short_module_name(ref module_name) {
    ref name_parts = adopted(call_method(module_name.get(), names.split, names.dot));
    if (!name_parts) return {};
    Py_ssize_t part_count = PyObject_Length(name_parts.get());
    if (part_count < 0) return {};
    if (part_count <= 1) return module_name;
    ref last = steal(PyObject_GetItem(name_parts.get(), names.minus_one));
    if (!last) return {};
    bool is_py;
    if (!compare(last.get(), names.py, Py_EQ, is_py)) return {};
    if (is_py) return steal(PyObject_GetItem(name_parts.get(), names.minus_two));
    return last;
}

// Whether the module's key (underscores removed, lowered) differs from the
// class's key (lowered).
bool keys_differ(PyObject* module_name, PyObject* class_name, bool& differ) {
    ref without_underscores = call_method(module_name, names.replace, names.underscore, names.empty);
    if (!without_underscores) return false;
    ref module_key = call_method(without_underscores.get(), names.lower);
    if (!module_key) return false;
    ref class_key = call_method(class_name, names.lower);
    if (!class_key) return false;
    return compare(module_key.get(), class_key.get(), Py_NE, differ);
}

// What became of one pair.
enum class pair_outcome { accepted, dropped, refused_length, refused_names, error };

// The accepted pairs, [short module name, class name], in input order. They
// are kept here, out of the collector's sight, and become the output's new
// lists only once every pair is checked: the methods of later pairs run
// the caller's code, which could otherwise find the pairs accepted so far
// (through gc.get_referrers of a name) and change them.
using accepted_pairs = traced_vector<std::pair<ref, ref>>;

pair_outcome accept(accepted_pairs& output, ref module_name, ref class_name) {
    output.emplace_back(std::move(module_name), std::move(class_name));
    return pair_outcome::accepted;
}

// The output list of new pairs. No caller code can run any more; the list
// is untracked until it is full, so that a collection started by one of
// these allocations never meets its empty slots.
PyObject* output_list(accepted_pairs& output) {
    // An empty list has no slot to fill.
    if (output.empty()) return PyList_New(0);
    ref list = untracked_list(static_cast<Py_ssize_t>(output.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < output.size(); ++i) {
        PyObject* pair = PyList_New(2);
        if (!pair) return nullptr;
        PyList_SET_ITEM(pair, 0, output[i].first.release());
        PyList_SET_ITEM(pair, 1, output[i].second.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    track(list.get());
    return list.release();
}

// The generic path for one pair: its length, unpacking, and the methods of
// its names.
pair_outcome check_pair(PyObject* item, accepted_pairs& output) {
    Py_ssize_t length = PyObject_Length(item);
    if (length < 0) return pair_outcome::error;
    if (length != 2) return pair_outcome::refused_length;

    ref module_name, class_name;
    int obtained;
    if (!unpack_up_to_two(item, module_name, class_name, obtained)) return pair_outcome::error;
    if (obtained < 2) {
        raise_not_enough_values(obtained);
        return pair_outcome::error;
    }

    module_name = short_module_name(std::move(module_name));
    if (!module_name) return pair_outcome::error;
    bool is_main;
    if (!compare(module_name.get(), names.main, Py_EQ, is_main)) return pair_outcome::error;
    if (is_main) return pair_outcome::dropped;

    bool differ;
    if (!keys_differ(module_name.get(), class_name.get(), differ)) return pair_outcome::error;
    if (differ) return pair_outcome::refused_names;
    return accept(output, std::move(module_name), std::move(class_name));
}

Py_UCS4 ascii_lower(Py_UCS4 ch) { return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; }

// keys_differ for ASCII names: the module name without its underscores
// and the class name, compared a character at a time, case aside.
template <class Char>
bool ascii_keys_differ(str_view<Char> module_name, const Py_UCS1* class_name, Py_ssize_t class_length) {
    Py_ssize_t j = 0;
    for (Py_ssize_t i = module_name.start; i < module_name.end; ++i) {
        Py_UCS4 ch = module_name.data[i];
        if (ch == character(literal::underscore)) continue;
        if (j == class_length || ascii_lower(ch) != ascii_lower(class_name[j])) return true;
        ++j;
    }
    return j != class_length;
}

// The fast path for one pair of exact strs: the short name is found in the
// module name's buffer, and when both names are ASCII the keys are compared
// there too, a character at a time, skipping the module's underscores. The
// method calls it saves run no Python code on exact strs, so the outcome is
// the same; a non-ASCII name takes those calls, whose case mapping covers
// all of Unicode.
template <class Char>
pair_outcome check_str_pair(PyObject* module_name, str_view<Char> name, PyObject* class_name, accepted_pairs& output) {
    const Py_UCS4 dot = character(literal::dot);
    str_view<Char> short_name = name;
    Py_ssize_t last_dot = name.find_last(dot);
    if (last_dot < name.end) {  // more than one component
        short_name = name.after(last_dot);
        if (short_name.equals(literal::py)) {
            Py_ssize_t dot_before = name.before(last_dot).find_last(dot);
            short_name = {name.data, dot_before < last_dot ? dot_before + 1 : name.start, last_dot};
        }
    }
    if (short_name.equals(literal::main)) return pair_outcome::dropped;

    bool ascii = PyUnicode_IS_ASCII(module_name) && PyUnicode_IS_ASCII(class_name);
    if (ascii && ascii_keys_differ(short_name, PyUnicode_1BYTE_DATA(class_name), PyUnicode_GET_LENGTH(class_name))) {
        return pair_outcome::refused_names;
    }
    ref short_module = short_name.start == name.start && short_name.end == name.end
                           ? borrow(module_name)
                           : steal(PyUnicode_Substring(module_name, short_name.start, short_name.end));
    if (!short_module) return pair_outcome::error;
    if (!ascii) {
        bool differ;
        if (!keys_differ(short_module.get(), class_name, differ)) return pair_outcome::error;
        if (differ) return pair_outcome::refused_names;
    }
    return accept(output, std::move(short_module), borrow(class_name));
}

// An exact list or tuple of two exact strs takes the fast path; any other
// item the generic one. The length of an exact list or tuple is read
// directly, as the length operation would.
pair_outcome check_item(PyObject* item, accepted_pairs& output) {
    if (!PyList_CheckExact(item) && !PyTuple_CheckExact(item)) return check_pair(item, output);
    if (Py_SIZE(item) != 2) return pair_outcome::refused_length;
    PyObject* const* elements = PyList_CheckExact(item) ? &PyList_GET_ITEM(item, 0) : &PyTuple_GET_ITEM(item, 0);
    PyObject* module_name = elements[0];
    PyObject* class_name = elements[1];
    if (!PyUnicode_CheckExact(module_name) || !PyUnicode_CheckExact(class_name)) return check_pair(item, output);
    if (PyUnicode_READY(module_name) < 0 || PyUnicode_READY(class_name) < 0) return pair_outcome::error;
    return with_str_view(module_name,
                         [&](auto name) { return check_str_pair(module_name, name, class_name, output); });
}

PyObject* check_pairs(function_object* self, PyObject* value) {
    accepted_pairs output;
    bool exact = PyList_CheckExact(value);
    bool is_list = exact;
    if (!exact && !is_instance(value, reinterpret_cast<PyObject*>(&PyList_Type), is_list)) return nullptr;
    if (!is_list) return refuse(self, not_a_list);

    // An exact list is read by index, as its iterator reads it, so that a
    // change made by a pair's methods shows the same way.
    for_each items(value);
    if (!items.ok()) return nullptr;
    while (ref item = items.next()) {
        pair_outcome outcome = exact ? check_item(item.get(), output) : check_pair(item.get(), output);
        switch (outcome) {
            case pair_outcome::accepted:
            case pair_outcome::dropped:
                continue;
            case pair_outcome::refused_length:
                return refuse(self, wrong_length);
            case pair_outcome::refused_names:
                return refuse(self, names_differ);
            case pair_outcome::error:
                return nullptr;
        }
    }
    if (PyErr_Occurred()) return nullptr;
    ref list = steal(output_list(output));
    if (!list) return nullptr;
    return PyTuple_Pack(2, list.get(), names.empty);
}

PyObject* quendify_python_modules(function_object* self, PyObject* const* slots) {
    try {
        return check_pairs(self, slots[0]);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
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

// Building the import rewriter's lookup of class names: class_dict, or the
// set that answers for it, and the lines of the set's names.
#include "class_lookup.hpp"

#include "imports_rules.hpp"

#include "../module/names.hpp"

namespace quendify {

namespace {

bool exact_ready_str(PyObject* value) { return PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value); }

// The items of an exact list or tuple of at least two, or nullptr.
PyObject* const* pair_items(PyObject* pair) {
    if (PyList_CheckExact(pair)) return PyList_GET_SIZE(pair) >= 2 ? &PyList_GET_ITEM(pair, 0) : nullptr;
    if (PyTuple_CheckExact(pair)) return PyTuple_GET_SIZE(pair) >= 2 ? &PyTuple_GET_ITEM(pair, 0) : nullptr;
    return nullptr;
}

}  // namespace

bool class_lookup::prepare(PyObject* module_list, PyObject* package_name, Py_UCS4 text_max_char) {
    result_max_char_ = text_max_char;
    if (!PyUnicode_CheckExact(package_name)) return prepare_dict(module_list, false);
    if (PyUnicode_READY(package_name) < 0) return false;
    package_name_ = package_name;
    by_set_ = from_pairs(module_list);
    if (!by_set_ && !prepare_dict(module_list, true)) return false;
    if (by_set_) {
        result_max_char_ = max_char_for(text_max_char | PyUnicode_MAX_CHAR_VALUE(package_name) | module_bits_);
        start_store();
    }
    return true;
}

bool class_lookup::prepare_dict(PyObject* module_list, bool try_set) {
    class_dict_ = build_class_dict(module_list);
    if (!class_dict_) return false;
    by_set_ = try_set && from_dict(class_dict_.get());
    return true;
}

// False, with nothing observable done, when the module list is not an
// exact list of exact lists or tuples of two or more exact strs, or when
// the names collide too much for the set.
bool class_lookup::from_pairs(PyObject* module_list) {
    if (!PyList_CheckExact(module_list)) return false;
    Py_ssize_t count = PyList_GET_SIZE(module_list);
    PyObject* const* pairs = count > 0 ? &PyList_GET_ITEM(module_list, 0) : nullptr;
    classes_.reset(static_cast<std::size_t>(count));
    module_bits_ = 0;
    // Each pair is a list (or tuple), its items and two strs, each found
    // through the one before: they are fetched in stages ahead of the pair
    // at hand, so that the waits for memory overlap. A stage is `ahead`
    // pairs before the next: about as many fetches as the processor keeps
    // in flight at once.
    constexpr Py_ssize_t ahead = 4;
    std::uint64_t hashes[ahead];
    for (Py_ssize_t i = 0; i < count + ahead; ++i) {
        if (i + 6 * ahead < count) __builtin_prefetch(pairs[i + 6 * ahead]);
        if (i + 4 * ahead < count && PyList_CheckExact(pairs[i + 4 * ahead])) {
            __builtin_prefetch(&PyList_GET_ITEM(pairs[i + 4 * ahead], 0));
        }
        if (i + 2 * ahead < count) {
            if (PyObject* const* later = pair_items(pairs[i + 2 * ahead])) {
                __builtin_prefetch(later[0]);
                __builtin_prefetch(later[1]);
            }
        }
        if (i >= ahead) {
            PyObject* const* pair = pair_items(pairs[i - ahead]);
            if (!classes_.insert(pair[1], pair[0], hashes[i % ahead], string_set::replace)) return false;
        }
        if (i < count) {
            PyObject* const* pair = pair_items(pairs[i]);
            if (pair == nullptr || !exact_ready_str(pair[0]) || !exact_ready_str(pair[1])) return false;
            module_bits_ |= PyUnicode_MAX_CHAR_VALUE(pair[0]);
            hashes[i % ahead] = with_str_view(pair[1], [&](auto name) {
                std::uint64_t hash = string_hash::of(name.data, name.size());
                classes_.prefetch(hash);
                return hash;
            });
        }
    }
    return true;
}

// False when class_dict holds a name that is not an exact str (a str of
// the old, not yet ready kind has no buffer to read either), or names that
// collide too much for the set.
bool class_lookup::from_dict(PyObject* class_dict) {
    classes_.reset(static_cast<std::size_t>(PyDict_GET_SIZE(class_dict)));
    module_bits_ = 0;
    Py_ssize_t position = 0;
    PyObject *class_name, *module_name;
    while (PyDict_Next(class_dict, &position, &class_name, &module_name)) {
        if (!exact_ready_str(class_name) || !exact_ready_str(module_name)) return false;
        module_bits_ |= PyUnicode_MAX_CHAR_VALUE(module_name);
        if (!classes_.insert(class_name, module_name)) return false;
    }
    return true;
}

void class_lookup::start_store() {
    prepared_.assign(classes_.size(), prepared{unprepared, 0, 0});
    store_.assign(store_padding, 0);
    store_used_ = 0;
}

// "from <package>.<module> import <class>" at the result's width, the
// class name being the entry's key (equal to the name found).
void class_lookup::prepare_line(std::size_t index, const string_set::entry* found) {
    PyObject* pieces[] = {names.from_space, package_name_, names.dot, found->value, names.space_import_space,
                          found->key};
    Py_ssize_t length = 0;
    Py_UCS4 bits = 0;
    for (PyObject* piece : pieces) {
        length += PyUnicode_GET_LENGTH(piece);
        bits |= PyUnicode_MAX_CHAR_VALUE(piece);
    }
    std::size_t char_size = result_max_char_ > 0xffff ? 4 : result_max_char_ > 0xff ? 2 : 1;
    std::size_t bytes = static_cast<std::size_t>(length) * char_size;
    std::size_t offset = store_used_;
    store_.resize(offset + bytes + store_padding);
    with_kind(static_cast<int>(char_size), [&](auto type) {
        using Char = typename decltype(type)::type;
        Char* out = reinterpret_cast<Char*>(store_.data() + offset);
        for (PyObject* piece : pieces) out = copy_str(out, piece);
    });
    store_used_ = offset + bytes;
    prepared_[index] = prepared{offset, length, bits};
}

}  // namespace quendify

// Building the import rewriter's lookup of class names: class_dict, or the
// set that answers for it with the prepared line of every class.
#include "class_lookup.hpp"

#include "imports_rules.hpp"
#include "kept_state.hpp"

#include "../module/names.hpp"

#include <new>

namespace quendify {

void char_store::grow(std::size_t needed) {
    std::size_t capacity = capacity_ < needed / 2 ? needed : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    void* bytes = PyMem_Realloc(bytes_, capacity);
    if (bytes == nullptr) throw std::bad_alloc();
    bytes_ = static_cast<unsigned char*>(bytes);
    capacity_ = capacity;
}

namespace {

bool exact_ready_str(PyObject* value) { return PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value); }

// The items of an exact list or tuple of at least two, or nullptr.
PyObject* const* pair_items(PyObject* pair) {
    if (PyList_CheckExact(pair)) return PyList_GET_SIZE(pair) >= 2 ? &PyList_GET_ITEM(pair, 0) : nullptr;
    if (PyTuple_CheckExact(pair)) return PyTuple_GET_SIZE(pair) >= 2 ? &PyTuple_GET_ITEM(pair, 0) : nullptr;
    return nullptr;
}

std::size_t char_size_of(Py_UCS4 max_char) { return max_char > 0xffff ? 4 : max_char > 0xff ? 2 : 1; }

}  // namespace

bool class_lookup::prepare(PyObject* module_list, PyObject* package_name, Py_UCS4 text_max_char) {
    by_set_ = false;
    text_max_char_ = text_max_char;
    result_max_char_ = text_max_char;
    if (!PyUnicode_CheckExact(package_name)) return prepare_dict(module_list, false);
    if (PyUnicode_READY(package_name) < 0) return false;
    package_name_ = package_name;
    by_set_ = from_pairs(module_list);
    if (!by_set_ && !prepare_dict(module_list, true)) return false;
    if (by_set_) {
        result_max_char_ = max_char_for(text_max_char | PyUnicode_MAX_CHAR_VALUE(package_name) | module_bits_);
        char_size_ = char_size_of(result_max_char_);
        prepared_.assign(classes_.size(), prepared{unprepared, 0, 0, false});
        store_.clear();
        prepare_prefix();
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
    // What the last stage keeps of a pair from its hash to its insert: the
    // class name's characters where they are one byte each (nearly always;
    // else nullptr, and the insert reads the str), so that the insert
    // reads neither the pair nor the str's head again.
    struct staged {
        PyObject* class_name;
        PyObject* module_name;
        const Py_UCS1* chars;
        Py_ssize_t length;
        std::uint64_t hash;
    };
    staged held[ahead];
    for (Py_ssize_t i = 0; i < count + ahead; ++i) {
        if (i + 6 * ahead < count) __builtin_prefetch(pairs[i + 6 * ahead]);
        if (i + 4 * ahead < count && PyList_CheckExact(pairs[i + 4 * ahead])) {
            __builtin_prefetch(&PyList_GET_ITEM(pairs[i + 4 * ahead], 0));
        }
        if (i + 2 * ahead < count) {
            if (PyObject* const* later = pair_items(pairs[i + 2 * ahead])) {
                // The head of each str (its type and its state, which a block of
                // the interpreter's small-object allocator often spreads over
                // two cache lines), and the class name's characters, hashed
                // next: those of a compact ASCII str (a wrong guess only
                // fetches a line in vain).
                const char* module_name = reinterpret_cast<const char*>(later[0]);
                const char* class_name = reinterpret_cast<const char*>(later[1]);
                __builtin_prefetch(module_name);
                __builtin_prefetch(module_name + offsetof(PyASCIIObject, state));
                __builtin_prefetch(class_name);
                __builtin_prefetch(class_name + offsetof(PyASCIIObject, state));
                __builtin_prefetch(class_name + sizeof(PyASCIIObject));
            }
        }
        if (i >= ahead) {
            const staged& pair = held[i % ahead];
            std::size_t index;
            bool inserted = pair.chars != nullptr
                                ? classes_.insert_chars(pair.class_name, pair.module_name, pair.chars, pair.length,
                                                        pair.hash, string_set::replace, index)
                                : classes_.insert(pair.class_name, pair.module_name, pair.hash, string_set::replace, index);
            if (!inserted) return false;
        }
        if (i < count) {
            PyObject* const* pair = pair_items(pairs[i]);
            if (pair == nullptr || !exact_ready_str(pair[0]) || !exact_ready_str(pair[1])) return false;
            module_bits_ |= PyUnicode_MAX_CHAR_VALUE(pair[0]);
            staged& next = held[i % ahead];
            next = {pair[1], pair[0], nullptr, PyUnicode_GET_LENGTH(pair[1]), 0};
            if (PyUnicode_KIND(pair[1]) == PyUnicode_1BYTE_KIND) {
                next.chars = PyUnicode_1BYTE_DATA(pair[1]);
                next.hash = string_hash::of(next.chars, next.length);
            } else {
                next.hash = with_str_view(pair[1], [](auto name) { return string_hash::of(name.data, name.size()); });
            }
            classes_.prefetch(next.hash);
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

// "from <package>.", the start of every line, at the store's width.
void class_lookup::prepare_prefix() {
    prefix_length_ = static_cast<Py_ssize_t>(literal::from_space.size()) + PyUnicode_GET_LENGTH(package_name_) +
                     static_cast<Py_ssize_t>(literal::dot.size());
    prefix_bits_ = PyUnicode_MAX_CHAR_VALUE(package_name_);
    prefix_.clear();
    unsigned char* out = prefix_.append(static_cast<std::size_t>(prefix_length_) * char_size_, store_padding);
    with_kind(static_cast<int>(char_size_), [&](auto type) {
        using Char = typename decltype(type)::type;
        Char* chars = copy_ascii(reinterpret_cast<Char*>(out), literal::from_space);
        chars = copy_str(chars, package_name_);
        copy_ascii(chars, literal::dot);
    });
}

// "from <package>.<module> import <class>" for the entry at `index`, at
// the result's width, in the store.
void class_lookup::prepare_line(std::size_t index) {
    const string_set::entry& entry = classes_.at(index);
    prepared& line = prepared_[index];
    line.length = prefix_length_ + PyUnicode_GET_LENGTH(entry.value) +
                  static_cast<Py_ssize_t>(literal::space_import_space.size()) + PyUnicode_GET_LENGTH(entry.key);
    line.bits = line_bits(entry);
    unsigned char* out = store_.append(static_cast<std::size_t>(line.length) * char_size_, store_padding);
    line.offset = static_cast<std::size_t>(out - store_.data());
    with_kind(static_cast<int>(char_size_), [&](auto type) {
        using Char = typename decltype(type)::type;
        write_pieces(reinterpret_cast<Char*>(out), index);
    });
}

void class_lookup::end_call() {
    class_dict_.reset();
    package_name_ = nullptr;
    by_set_ = false;
    std::size_t memory = classes_.memory() + prepared_.capacity() * sizeof(prepared) + store_.capacity();
    if (memory > kept_bytes) {
        classes_.release_memory();
        traced_vector<prepared>().swap(prepared_);
        store_.release_memory();
        prefix_.release_memory();
    }
}

namespace {

constexpr const char* kept_lookup_name = "quendify kept lookup";

}  // namespace

PyObject* kept_lookup::make_holder() { return make_kept_state<kept_lookup>(kept_lookup_name); }

kept_lookup& kept_lookup::of(PyObject* holder) { return kept_state<kept_lookup>(holder, kept_lookup_name); }

}  // namespace quendify

// quendify_python_imports: moves imported classes to their own modules of
// a package.
//
// Every line that starts with "from" and imports a listed class becomes one
// line per listed class, "from <package>.<module> import <class>", followed
// by the line reduced to the names it imports that are not listed, so that
// nothing the source imported is lost. Other lines are copied unchanged and
// the result is joined by "\n".
//
// The generic path works through method calls on whatever objects it is
// given. An exact str `code` takes the fast path, which copies the text's
// buffer into the result as it reads it, in one pass; both give the same
// results and raise the same errors in the same order.
#include "../module/function_record.hpp"
#include "../module/names.hpp"
#include "line_scanner.hpp"
#include "operations.hpp"
#include "str_view.hpp"
#include "str_writer.hpp"
#include "string_set.hpp"
#include "traced_vector.hpp"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>
#include <type_traits>

namespace quendify {

namespace {

// ---------------------------------------------------------------------------
// The generic path.

// class name (element 1 of a pair) -> module name (element 0); a later
// pair for the same class replaces the module of an earlier one.
//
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

// Splits a from-line into the text before and after its "import" keyword.
// The keyword is looked for with a blank on each side first, so that a
// module path such as "app.importers" is not cut inside a word; only a line
// without that form falls back to the bare word. Returns 1 when the line
// splits, 0 when it holds no "import" at all, -1 on error.
int split_from_line(PyObject* code_line, ref& import_source, ref& import_object) {
    for (PyObject* separator : {names.space_import_space, names.import}) {
        ref parts = adopted(call_method(code_line, names.split, separator, names.one));
        if (!parts) return -1;
        int obtained = unpack_up_to_two(parts.get(), import_source, import_object);
        if (obtained < 0) return -1;
        if (obtained == 2) return 1;
    }
    return 0;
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

ref format_value(PyObject* value) { return steal(PyObject_Format(value, names.empty)); }

// "from <package_name>.<module> import <obj>", each value formatted.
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

    // Both lists are untracked: the caller's code that runs below (the
    // names' __hash__, __eq__, __format__ and __bool__, a key's __eq__)
    // cannot reach them, so the borrowed names stay alive and the count
    // stays true.
    bool modified = false;
    ref unlisted = untracked_list();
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

// ---------------------------------------------------------------------------
// The fast path, for an exact str `code`.
//
// Nothing that the generic path does to an exact str can be observed: its
// splitlines, startswith, split and strip run no code of the caller. What
// can be observed is only what happens to the other arguments: building
// class_dict from `module_list`, the membership tests in class_dict when a
// key is not an exact str, and the formatting of `package_name` and of the
// module names. The fast path builds class_dict with the generic code and
// does the rest in the generic order, line by line, name by name, while it
// copies the text into the result: the scanner finds the few places where
// the result differs from the text (a line that starts with "from", a
// boundary other than "\n"), and the text between them is copied as it is
// read.

// `obj in class_dict`, then `class_dict[obj]`, for an imported name in the
// text's buffer.
//
// When every class name and module name is an exact str, and so is
// `package_name`, no code of the caller runs until the result is made:
// class_dict cannot change, and a set of its keys answers for it, with no
// str made per name. When the module list is moreover an exact list of
// exact lists or tuples, nothing of class_dict can be seen at all (its
// subscriptions, hashes and comparisons run no code and cannot fail), and
// the set is made straight from the pairs, a later pair's module replacing
// an earlier one's as in the dict. Otherwise every name is looked up in
// class_dict itself, as the generic path does.
class class_lookup {
public:
    // Builds class_dict, or the set in its place; false on error.
    bool prepare(PyObject* module_list, PyObject* package_name) {
        if (!PyUnicode_CheckExact(package_name)) return prepare_dict(module_list, false);
        by_set_ = from_pairs(module_list);
        return by_set_ || prepare_dict(module_list, true);
    }

    // 1 with `module_name` set when the name is a listed class, 0 when it
    // is not, -1 on error. `module_name` is borrowed when `lasting()`, and
    // held by `holder` otherwise.
    // With the set, the names of a batch are looked up together, their
    // slots and keys fetched ahead (no code runs, so the lookups may come
    // before the formatting of the names before them); `found` then
    // answers for find. Without it, find asks class_dict in turn.
    template <class Char>
    bool find_all(const str_view<Char>* names, int count, const string_set::entry** found) const {
        if (!by_set_) return false;
        if (count == 1) {
            found[0] = classes_.find(names[0].begin_pointer(), names[0].size());
            return true;
        }
        std::uint64_t hashes[max_batch];
        for (int i = 0; i < count; ++i) {
            hashes[i] = string_hash::of(names[i].begin_pointer(), names[i].size());
            classes_.prefetch(hashes[i]);
        }
        classes_.find_all(names, hashes, count, found);
        return true;
    }

    static constexpr int max_batch = 16;

    // The set's entry for one name, looked up on its own; only where
    // `lasting()`.
    template <class Char>
    const string_set::entry* find_in_set(str_view<Char> name) const {
        return classes_.find(name.begin_pointer(), name.size());
    }

    // How many names to look up together: one at a time when the set stays
    // in the processor's caches anyway, or when it is not used.
    int batch_size() const { return by_set_ && classes_.large() ? max_batch : 1; }

    // `found` is what find_all gave for the name, when it looked.
    template <class Char>
    int find(str_view<Char> name, const string_set::entry* found, PyObject*& module_name, ref& holder) const {
        if (by_set_) {
            if (!found) return 0;
            module_name = found->value;
            return 1;
        }
        ref obj = steal(new_str(name));
        if (!obj) return -1;
        int listed = PyDict_Contains(class_dict_.get(), obj.get());
        if (listed <= 0) return listed;
        holder = steal(PyObject_GetItem(class_dict_.get(), obj.get()));
        module_name = holder.get();
        return module_name ? 1 : -1;
    }

    // Whether the module names found live as long as the pass: the module
    // list or class_dict holds them, and no code can change either.
    bool lasting() const { return by_set_; }

    // Whether a from-line can be written as its names are read, with no
    // plan: nothing of the caller runs between the lookups and the writing
    // (the set answers), and no module name nor `package_name` can need a
    // result wider than `max_char`.
    bool writes_as_it_reads(PyObject* package_name, Py_UCS4 max_char) const {
        return by_set_ && (module_bits_ | PyUnicode_MAX_CHAR_VALUE(package_name)) <= max_char;
    }

private:
    static bool exact_ready_str(PyObject* value) { return PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value); }

    bool prepare_dict(PyObject* module_list, bool try_set) {
        class_dict_ = build_class_dict(module_list);
        if (!class_dict_) return false;
        by_set_ = try_set && from_dict(class_dict_.get());
        return true;
    }

    // False, with nothing observable done, when the module list is not an
    // exact list of exact lists or tuples of two or more exact strs, or
    // when the names collide too much for the set.
    bool from_pairs(PyObject* module_list) {
        if (!PyList_CheckExact(module_list)) return false;
        Py_ssize_t count = PyList_GET_SIZE(module_list);
        PyObject* const* pairs = count > 0 ? &PyList_GET_ITEM(module_list, 0) : nullptr;
        classes_.reset(static_cast<std::size_t>(count));
        module_bits_ = 0;
        // Each pair is a list (or tuple), its items and two strs, each
        // found through the one before: they are fetched in stages ahead
        // of the pair at hand, so that the waits for memory overlap.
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

    // The items of an exact list or tuple of at least two, or nullptr.
    static PyObject* const* pair_items(PyObject* pair) {
        if (PyList_CheckExact(pair)) return PyList_GET_SIZE(pair) >= 2 ? &PyList_GET_ITEM(pair, 0) : nullptr;
        if (PyTuple_CheckExact(pair)) return PyTuple_GET_SIZE(pair) >= 2 ? &PyTuple_GET_ITEM(pair, 0) : nullptr;
        return nullptr;
    }

    // False when class_dict holds a name that is not an exact str (a str
    // of the old, not yet ready kind has no buffer to read either), or
    // names that collide too much for the set.
    bool from_dict(PyObject* class_dict) {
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

    ref class_dict_;
    string_set classes_;
    bool by_set_ = false;
    Py_UCS4 module_bits_ = 0;  // the widest module name the set may give, even one since replaced
};

// One rewritten name: "from <package_text>.<module_text> import <name>".
template <class Char>
struct rewritten_name {
    PyObject* package_text;
    PyObject* module_text;
    str_view<Char> name;
};

// A from-line whose lines are planned: the names looked up and the values
// formatted, in the generic order, before anything of it is written (the
// formatted values may need a wider result). The vectors are kept from
// one line to the next.
template <class Char>
struct from_line {
    str_view<Char> line;
    str_view<Char> source;  // before " import ", without trailing blanks
    traced_vector<rewritten_name<Char>> rewritten;
    traced_vector<str_view<Char>> unlisted;
    traced_vector<ref> owned;  // formatted values made for this line
    bool trailing_comma = false;
    Py_ssize_t size = 0;       // of its output
    Py_UCS4 bits = 0;          // of its formatted values

    void clear() {
        rewritten.clear();
        unlisted.clear();
        owned.clear();
        size = 0;
        bits = 0;
    }
};

// a + b for sizes, which are never negative. A sum too large for any str
// stays at PY_SSIZE_T_MAX, for which no str can be made either: the
// result then fails with MemoryError instead of being made too small.
constexpr Py_ssize_t add_sizes(Py_ssize_t a, Py_ssize_t b) { return a > PY_SSIZE_T_MAX - b ? PY_SSIZE_T_MAX : a + b; }

constexpr Py_ssize_t length_of(std::string_view text) { return static_cast<Py_ssize_t>(text.size()); }

// The bits of the text's characters in `text`, gathered unless the text is
// ASCII.
template <bool Ascii, class Char>
void gather_bits(str_view<Char> text, Py_UCS4& bits) {
    if constexpr (!Ascii) bits |= char_bits(text.begin_pointer(), text.begin_pointer() + text.size());
}

// "from <package_text>.<module_text> import <name>" at `out`; returns the
// position after it.
template <bool Ascii, class Out, class Char>
Out* write_rewritten_name(Out* out, PyObject* package_text, PyObject* module_text, str_view<Char> name,
                          Py_UCS4& bits) {
    out = copy_ascii(out, literal::from_space);
    out = copy_str(out, package_text);
    out = copy_ascii(out, literal::dot);
    out = copy_str(out, module_text);
    out = copy_ascii(out, literal::space_import_space);
    out = copy_chars(out, name.begin_pointer(), name.size());
    gather_bits<Ascii>(name, bits);
    return out;
}

// The size of the reduced line, with the "\n" before it: "\n", the source,
// " import ", the names joined by ", ", maybe ","; all of it is at most
// four times the line's length.
inline Py_ssize_t reduced_line_size(Py_ssize_t source_size, Py_ssize_t unlisted_count, Py_ssize_t unlisted_size,
                                    bool trailing_comma) {
    return 1 + source_size + length_of(literal::space_import_space) + unlisted_size +
           (unlisted_count - 1) * length_of(literal::comma_space) + trailing_comma;
}

// The "\n" and the reduced line at `out`; returns the position after them.
template <bool Ascii, class Out, class Char>
Out* write_reduced_line(Out* out, str_view<Char> source, const traced_vector<str_view<Char>>& unlisted,
                        bool trailing_comma, Py_UCS4& bits) {
    *out++ = '\n';
    out = copy_chars(out, source.begin_pointer(), source.size());
    gather_bits<Ascii>(source, bits);
    out = copy_ascii(out, literal::space_import_space);
    bool first = true;
    for (str_view<Char> name : unlisted) {
        if (!first) out = copy_ascii(out, literal::comma_space);
        first = false;
        out = copy_chars(out, name.begin_pointer(), name.size());
        gather_bits<Ascii>(name, bits);
    }
    if (trailing_comma) out = copy_ascii(out, literal::comma);
    return out;
}

// The first 8 characters of an ASCII text as the word a load of them
// from one-byte text gives.
constexpr std::uint64_t word_of(std::string_view text) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    return word;
}

// rest.find(" import "): in one-byte text, from one blank to the next, the
// eight characters after each compared as one word.
template <class Char>
Py_ssize_t find_spaced_import(str_view<Char> rest) {
    if constexpr (sizeof(Char) == 1) {
        static_assert(literal::space_import_space.size() == 8);
        constexpr std::uint64_t spaced_import = word_of(literal::space_import_space);
        const Char blank = character<Char>(literal::space_import_space);
        for (Py_ssize_t at = rest.start; rest.end - at >= 8; ++at) {
            at = find_in_line(rest.data, at, rest.end - 7, blank);
            if (at == rest.end - 7) break;
            std::uint64_t word;
            std::memcpy(&word, rest.data + at, 8);
            if (word == spaced_import) return at;
        }
        return rest.end;
    } else {
        return rest.find(literal::space_import_space);
    }
}

// Splits a from-line after its "from" at " import " (the first one), or
// failing that at the first "import": the source ends at `source_end`, the
// imported names start at `object`. Returns false when the line holds no
// "import".
template <class Char>
[[gnu::always_inline]] inline bool split_at_import(str_view<Char> rest, Py_ssize_t& source_end, Py_ssize_t& object) {
    Py_ssize_t spaced = find_spaced_import(rest);
    if (spaced < rest.end) {
        source_end = spaced;
        object = spaced + length_of(literal::space_import_space);
        return true;
    }
    Py_ssize_t bare = rest.find(literal::import);
    if (bare == rest.end) return false;
    source_end = bare;
    object = bare + length_of(literal::import);
    return true;
}

// format(value, "") as a str to copy from, kept alive by the line unless
// it is `value` itself and `value` outlives the pass anyway (`lasting`);
// nullptr on error.
template <class Char>
PyObject* text_of(from_line<Char>& line, PyObject* value, bool lasting) {
    if (lasting && PyUnicode_CheckExact(value)) return value;
    ref text = PyUnicode_CheckExact(value) ? borrow(value) : format_value(value);
    if (!text || PyUnicode_READY(text.get()) < 0) return nullptr;
    PyObject* kept = text.get();
    if (kept != value || !lasting) line.owned.push_back(std::move(text));
    return kept;
}

// Looks the name up; a listed one is planned as its rewritten line, its
// values formatted now, as the generic path does. Returns 1 for a listed
// name, 0 otherwise, -1 on error.
template <class Char>
int plan_name(from_line<Char>& line, const class_lookup& lookup, PyObject* package_name, str_view<Char> name,
              const string_set::entry* found) {
    PyObject* module_name = nullptr;
    ref holder;
    int listed = lookup.find(name, found, module_name, holder);
    if (listed <= 0) return listed;
    // With the set, both are exact strs: each is its own formatting.
    PyObject* package_text = lookup.lasting() ? package_name : text_of(line, package_name, true);
    if (!package_text) return -1;
    PyObject* module_text = lookup.lasting() ? module_name : text_of(line, module_name, false);
    if (!module_text) return -1;
    // The lengths of strs in memory, whose sum fits; the line's may not.
    Py_ssize_t size = length_of(literal::from_space) + PyUnicode_GET_LENGTH(package_text) + length_of(literal::dot) +
                      PyUnicode_GET_LENGTH(module_text) + length_of(literal::space_import_space) + name.size();
    line.size = add_sizes(line.size, size);
    line.bits |= PyUnicode_MAX_CHAR_VALUE(package_text) | PyUnicode_MAX_CHAR_VALUE(module_text);
    line.rewritten.push_back({package_text, module_text, name});
    return 1;
}

// Plans the from-line `text`: 1 when it is rewritten, 0 when it is kept as
// it is, -1 on error.
template <class Char>
int plan_from_line(from_line<Char>& line, const class_lookup& lookup, PyObject* package_name, str_view<Char> text) {
    line.clear();
    line.line = text;
    Py_ssize_t source_end, object;
    if (!split_at_import(text.from(text.start + length_of(literal::from)), source_end, object)) {
        return 0;
    }
    const Char comma = character<Char>(literal::comma);
    Py_ssize_t unlisted_size = 0;
    bool last_empty = false;
    // The names are taken a batch at a time, looked up together where the
    // set of class names answers for class_dict.
    str_view<Char> batch[class_lookup::max_batch];
    const string_set::entry* found[class_lookup::max_batch];
    const int batch_size = lookup.batch_size();
    bool more = true;
    for (Py_ssize_t part = object; more;) {
        int count = 0;
        for (; count < batch_size && more; ++count) {
            // Names are short: a loop finds the comma sooner than a call.
            Py_ssize_t part_end = part;
            while (part_end < text.end && text.data[part_end] != comma) ++part_end;
            batch[count] = str_view<Char>{text.data, part, part_end}.stripped();
            more = part_end < text.end;
            part = part_end + 1;
        }
        lookup.find_all(batch, count, found);
        for (int i = 0; i < count; ++i) {
            str_view<Char> obj = batch[i];
            int listed = plan_name(line, lookup, package_name, obj, found[i]);
            if (listed < 0) return -1;
            if (!listed && !obj.empty()) {
                line.unlisted.push_back(obj);
                unlisted_size += obj.size();
            }
            last_empty = obj.empty();
        }
    }
    if (line.rewritten.empty()) return 0;
    // A "\n" between the rewritten lines.
    line.size = add_sizes(line.size, static_cast<Py_ssize_t>(line.rewritten.size()) - 1);
    if (!line.unlisted.empty()) {
        line.source = text.before(source_end).right_stripped();
        line.trailing_comma = last_empty;
        Py_ssize_t reduced = reduced_line_size(line.source.size(), static_cast<Py_ssize_t>(line.unlisted.size()),
                                               unlisted_size, last_empty);
        line.size = add_sizes(line.size, reduced);
    }
    return 1;
}

// Writes the planned from-line at `out`; returns the position after it.
// `bits` gathers the text's own characters that go into it, unless the
// text is ASCII.
template <bool Ascii, class Out, class Char>
Out* write_from_line(const from_line<Char>& line, Out* out, Py_UCS4& bits) {
    bool first = true;
    for (const rewritten_name<Char>& name : line.rewritten) {
        if (!first) *out++ = '\n';
        first = false;
        out = write_rewritten_name<Ascii>(out, name.package_text, name.module_text, name.name, bits);
    }
    if (line.unlisted.empty()) return out;
    return write_reduced_line<Ascii>(out, line.source, line.unlisted, line.trailing_comma, bits);
}

// The pass over the text: its state, which outlives a change of the
// result's width (the pass then goes on where it stopped).
template <class Char>
struct imports_pass {
    const Char* text;
    const Char* end;
    const Char* position;  // the next character to copy
    str_writer writer;
    const class_lookup& lookup;
    PyObject* package_name;
    from_line<Char> line;
    bool line_pending = false;  // planned, to be written once the result is wide enough
    bool edited = false;        // the result is more than the text without its last boundary
};

enum class pass_step { go_on, widen, failed };

// The pass, writing a result of characters `Out` from a text of
// characters `In` (Ascii: one that holds no character above 0x7f).
template <scanner_level Level, bool Ascii, class In, class Out>
class imports_writer {
public:
    explicit imports_writer(imports_pass<In>& pass)
        : pass_(pass), as_it_reads_(pass.lookup.writes_as_it_reads(pass.package_name, pass.writer.max_char())) {}

    // Copies and rewrites up to the end of the text, or until the result
    // must widen (for the formatted values of a from-line) or fails.
    pass_step run() {
        if (pass_.line_pending && !write_line()) return pass_step::failed;
        while (pass_.position < pass_.end) {
            const In* event = copy_to_event();
            if (event == nullptr) return pass_step::failed;
            if (event == pass_.end) break;
            pass_step step = at_event(event);
            if (step != pass_step::go_on) return step;
        }
        return pass_step::go_on;
    }

    // The first place of the text from `position` on where the result
    // differs from it: a line that starts with 'f' right after a "\n"
    // (position 0 aside, which has no character before it) or a boundary
    // other than "\n". Copies the text before it; returns the place, the
    // end when there is none, or nullptr on error.
    const In* copy_to_event() {
        const In* p = pass_.position;
        if (p == pass_.text) {
            if (*p == first || is_other_break(*p)) return p;
            if (!copy_run(p, p + 1)) return nullptr;
            p = pass_.position;
        }
        for (;;) {
            std::uint64_t mask;
            if constexpr (std::is_same_v<In, Out>) {
                // Blocks of 64 are copied as the scan reads them, as many
                // as the result has room for.
                Py_ssize_t blocks = pass_.writer.room() / 64;
                if (blocks == 0 && pass_.end - p >= 64) {
                    if (!reserve(64 * 64, pass_.end - p > 64 * 64 ? p + 64 * 64 : pass_.end)) return nullptr;
                    continue;
                }
                const In* limit = (pass_.end - p) / 64 > blocks ? p + 64 * blocks : pass_.end;
                Out* out = pass_.writer.template position<Out>();
                Py_UCS4 bits = 0;
                mask = copy_to_events<Level, scan_for::rewrites, Ascii>(p, limit, out, first, bits);
                pass_.writer.note_bits(bits);
                pass_.writer.advance_to(out);
                pass_.position = p;
                if (mask == 0 && pass_.end - p >= 64) continue;
                if (mask != 0) {
                    // The block with the event is in the result already:
                    // take what comes before the event.
                    const In* event = p + __builtin_ctzll(mask);
                    if constexpr (!Ascii) pass_.writer.note_bits(char_bits(p, event));
                    pass_.writer.advance_to(out + (event - p));
                    pass_.position = event;
                    return event;
                }
            } else {
                mask = find_events<Level, scan_for::rewrites, Ascii>(p, pass_.end, first);
                if (!copy_run(pass_.position, p)) return nullptr;
                if (mask != 0) {
                    const In* event = p + __builtin_ctzll(mask);
                    return copy_run(p, event) ? event : nullptr;
                }
            }
            // Fewer than 64 characters are left: one by one.
            mask = events_one_by_one<scan_for::rewrites>(p, pass_.end - p, first);
            const In* event = mask != 0 ? p + __builtin_ctzll(mask) : pass_.end;
            return copy_run(p, event) ? event : nullptr;
        }
    }

private:
    static constexpr In first = character<In>(literal::from);

    static bool is_other_break(In ch) { return ch != '\n' && is_line_break(ch); }

    // Makes room for `count` more characters, written for the text up to
    // `read_to`. When the result must grow, and a sixteenth of the text
    // at least is read, it grows to what the pass so far promises for the
    // whole text (the result written per character read, and a sixteenth
    // more, at most four times what it has), so that a text whose rewrites
    // make it much longer grows once or twice, not at every step.
    bool reserve(Py_ssize_t count, const In* read_to) {
        str_writer& writer = pass_.writer;
        if (count > writer.room()) {
            double read = static_cast<double>(read_to - pass_.text);
            double length = static_cast<double>(pass_.end - pass_.text);
            double expected = 0;
            if (read > 0 && read * 16 >= length) {
                double has = static_cast<double>(writer.size() + writer.room());
                expected = (static_cast<double>(writer.size()) + count) * (length / read) * 17 / 16;
                if (expected > 4 * has) expected = 4 * has;
            }
            writer.expect(expected < static_cast<double>(PY_SSIZE_T_MAX / 2) ? static_cast<Py_ssize_t>(expected) : 0);
        }
        return writer.reserve(count);
    }

    // Copies text[from, to) as it is; false on error.
    bool copy_run(const In* from, const In* to) {
        if (!reserve(to - from, to)) return false;
        if constexpr (!Ascii) pass_.writer.note_bits(char_bits(from, to));
        pass_.writer.advance_to(copy_chars(pass_.writer.template position<Out>(), from, to - from));
        pass_.position = to;
        return true;
    }

    // At a place copy_to_event found.
    pass_step at_event(const In* event) {
        if (*event == first) return at_line_start(event);
        const In* next = skip_line_break(event, pass_.end);
        pass_.position = next;
        // The boundary that ends the text is left out, as the join leaves
        // out the empty line after it.
        if (next == pass_.end) return pass_step::go_on;
        if (!reserve(1, next)) return pass_step::failed;
        Out* out = pass_.writer.template position<Out>();
        *out = '\n';
        pass_.writer.advance_to(out + 1);
        pass_.edited = true;
        // After "\r\n" the scan sees the next line's start by its "\n".
        if (next[-1] != '\n' && *next == first) return at_line_start(next);
        return pass_step::go_on;
    }

    // At the start of a line that begins with 'f'.
    pass_step at_line_start(const In* start) {
        for (;;) {
            str_view<In> rest{pass_.text, start - pass_.text, pass_.end - pass_.text};
            if (!rest.starts_with(literal::from)) return copy_run(start, start + 1) ? pass_step::go_on : pass_step::failed;
            const In* line_end = find_line_end(start + length_of(literal::from));
            str_view<In> line{pass_.text, start - pass_.text, line_end - pass_.text};
            // From-lines come in runs: the next one is taken here, without
            // a scan that would only find it, and the "\n" between them is
            // written with this one.
            bool run_goes_on = pass_.end - line_end >= 2 && line_end[0] == '\n' && line_end[1] == first;
            if (as_it_reads_) {
                int written = write_as_it_reads(line, run_goes_on);
                if (written < 0 || (written == 0 && !copy_run(start, line_end + run_goes_on))) return pass_step::failed;
                if (!run_goes_on) return pass_step::go_on;
                start = line_end + 1;
                continue;
            }
            int planned = plan_from_line(pass_.line, pass_.lookup, pass_.package_name, line);
            if (planned < 0) return pass_step::failed;
            if (planned == 0) {
                if (!copy_run(start, line_end + run_goes_on)) return pass_step::failed;
            } else {
                pass_.line_pending = true;
                if (pass_.line.bits > pass_.writer.max_char()) return pass_step::widen;
                if (!write_line(run_goes_on)) return pass_step::failed;
            }
            if (!run_goes_on) return pass_step::go_on;
            start = line_end + 1;
        }
    }

    const In* find_line_end(const In* p) {
        std::uint64_t mask = find_events<Level, scan_for::line_breaks, Ascii>(p, pass_.end, In{0});
        if (mask != 0) return p + __builtin_ctzll(mask);
        while (p < pass_.end && !is_line_break(*p)) ++p;
        return p;
    }

    // The from-line `text` written as its names are read, by the rules
    // plan_from_line and write_from_line follow, where no plan is needed:
    // each listed name's line goes out as soon as it is found, the
    // unlisted names are kept for the reduced line after them, and the
    // result grows name by name by what each needs. 1 when the line is
    // rewritten (with the "\n" after it when `and_newline`), 0 when it is
    // to be copied as it is (nothing is written then), -1 on error.
    int write_as_it_reads(str_view<In> text, bool and_newline) {
        Py_ssize_t source_end, object;
        if (!split_at_import(text.from(text.start + length_of(literal::from)), source_end, object)) return 0;
        const class_lookup& lookup = pass_.lookup;
        str_writer& writer = pass_.writer;
        PyObject* package_name = pass_.package_name;
        const In* line_end = text.data + text.end;
        const In comma = character<In>(literal::comma);
        // All of a rewritten name's line but its module and the name, with
        // the "\n" before it.
        const Py_ssize_t fixed = length_of(literal::from_space) + PyUnicode_GET_LENGTH(package_name) +
                                 length_of(literal::dot) + length_of(literal::space_import_space) + 1;
        const Py_UCS4 package_bits = PyUnicode_MAX_CHAR_VALUE(package_name);
        traced_vector<str_view<In>>& unlisted = pass_.line.unlisted;
        unlisted.clear();
        Py_ssize_t unlisted_size = 0;
        bool rewritten = false;
        bool last_empty = false;
        // Takes the next name; false on error.
        auto take = [&](str_view<In> name, const string_set::entry* found) {
            last_empty = name.empty();
            if (found == nullptr) {
                if (!last_empty) {
                    unlisted.push_back(name);
                    unlisted_size += name.size();
                }
                return true;
            }
            PyObject* module_name = found->value;
            if (!reserve(fixed + PyUnicode_GET_LENGTH(module_name) + name.size(), line_end)) return false;
            Out* out = writer.template position<Out>();
            if (rewritten) *out++ = '\n';
            Py_UCS4 bits = package_bits | PyUnicode_MAX_CHAR_VALUE(module_name);
            writer.advance_to(write_rewritten_name<Ascii>(out, package_name, module_name, name, bits));
            writer.note_bits(bits);
            rewritten = true;
            return true;
        };
        // The next comma-separated name from `part` on, stripped; `more`
        // is cleared after the last.
        bool more = true;
        Py_ssize_t part = object;
        auto next_name = [&] {
            Py_ssize_t part_end = find_in_line(text.data, part, text.end, comma);
            str_view<In> name = str_view<In>{text.data, part, part_end}.stripped();
            more = part_end < text.end;
            part = part_end + 1;
            return name;
        };
        const int batch_size = lookup.batch_size();
        if (batch_size == 1) {
            while (more) {
                str_view<In> name = next_name();
                if (!take(name, lookup.find_in_set(name))) return -1;
            }
        } else {
            str_view<In> batch[class_lookup::max_batch];
            const string_set::entry* found[class_lookup::max_batch];
            while (more) {
                int count = 0;
                while (count < batch_size && more) batch[count++] = next_name();
                lookup.find_all(batch, count, found);
                for (int i = 0; i < count; ++i) {
                    if (!take(batch[i], found[i])) return -1;
                }
            }
        }
        if (!rewritten) return 0;
        if (!unlisted.empty()) {
            str_view<In> source = text.before(source_end).right_stripped();
            if (!reserve(reduced_line_size(source.size(), static_cast<Py_ssize_t>(unlisted.size()), unlisted_size,
                                           last_empty),
                         line_end)) {
                return -1;
            }
            Py_UCS4 bits = 0;
            writer.advance_to(
                write_reduced_line<Ascii>(writer.template position<Out>(), source, unlisted, last_empty, bits));
            writer.note_bits(bits);
        }
        if (and_newline) {
            if (!reserve(1, line_end)) return -1;
            Out* out = writer.template position<Out>();
            *out = '\n';
            writer.advance_to(out + 1);
        }
        pass_.position = line_end + and_newline;
        pass_.edited = true;
        return 1;
    }

    // Writes the planned line, and the "\n" after it when `and_newline`.
    bool write_line(bool and_newline = false) {
        const from_line<In>& line = pass_.line;
        if (!reserve(line.size + 1, line.line.data + line.line.end)) return false;
        Py_UCS4 bits = line.bits;
        Out* out = write_from_line<Ascii>(line, pass_.writer.template position<Out>(), bits);
        if (and_newline) *out++ = '\n';
        pass_.writer.note_bits(bits);
        pass_.writer.advance_to(out);
        pass_.position = line.line.data + line.line.end + and_newline;
        pass_.line_pending = false;
        pass_.edited = true;
        return true;
    }

    imports_pass<In>& pass_;
    const bool as_it_reads_;
};

// The result made from the written text, as the generic join makes it.
template <class Char>
PyObject* finish_result(imports_pass<Char>& pass, PyObject* code) {
    Py_ssize_t length = pass.end - pass.text;
    str_writer& result = pass.writer;
    // The "\n" that ends the text was copied with the last line; the join
    // leaves it out (any other last boundary was never written).
    if (pass.end[-1] == '\n' && !(length > 1 && pass.end[-2] == '\r')) result.truncate(result.size() - 1);
    // A single line is handed back by the join itself: the text, when it
    // has no boundary at all, and the interpreter's shared str of a line of
    // one character.
    if (!pass.edited && result.size() == length) {
        if (str_view<Char>{pass.text, 0, length}.find(Py_UCS4{'\n'}) == length) return Py_NewRef(code);
    }
    if (result.size() == 1 && result.char_at(0) != '\n') {
        return PyUnicode_FromOrdinal(static_cast<int>(result.char_at(0)));
    }
    return result.finish();
}

template <scanner_level Level, bool Ascii, class In>
PyObject* rewrite_text(PyObject* package_name, PyObject* code, const class_lookup& lookup) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(code);
    const In* text = static_cast<const In*>(PyUnicode_DATA(code));
    imports_pass<In> pass{text, text + length, text, {}, lookup, package_name, {}};
    // Room for the text and a little more, as most rewritten lines grow,
    // but not much more: a large block is taken from memory the C library
    // already holds only when what it has free suffices, and a request
    // well above the text's own size would more often be mapped afresh.
    // A result that outgrows it grows to what the pass then promises.
    Py_ssize_t capacity = add_sizes(length, std::min<Py_ssize_t>(length / 32, Py_ssize_t{1} << 14));
    if (!pass.writer.start(capacity, Ascii ? 0x7f : PyUnicode_MAX_CHAR_VALUE(code))) return nullptr;
    for (;;) {
        pass_step step = with_kind(pass.writer.kind(), [&](auto type) {
            using Out = typename decltype(type)::type;
            // The result is never narrower than the text while it is
            // written.
            if constexpr (sizeof(Out) < sizeof(In)) {
                return pass_step::failed;
            } else {
                return imports_writer<Level, Ascii, In, Out>(pass).run();
            }
        });
        if (step == pass_step::failed) return nullptr;
        if (step == pass_step::go_on) break;
        if (!pass.writer.widen(pass.line.bits | pass.writer.max_char())) return nullptr;
    }
    return finish_result(pass, code);
}

PyObject* rewrite_text(PyObject* package_name, PyObject* module_list, PyObject* code) {
    if (PyUnicode_READY(code) < 0) return nullptr;
    try {
        class_lookup lookup;
        if (!lookup.prepare(module_list, package_name)) return nullptr;
        if (PyUnicode_GET_LENGTH(code) == 0) return Py_NewRef(names.empty);
        return with_scanner_level([&](auto level) {
            return with_str_view(code, [&](auto view) {
                using Char = std::remove_cv_t<std::remove_pointer_t<decltype(view.data)>>;
                if constexpr (sizeof(Char) == 1) {
                    if (PyUnicode_IS_ASCII(code)) return rewrite_text<decltype(level)::value, true, Char>(package_name, code, lookup);
                }
                return rewrite_text<decltype(level)::value, false, Char>(package_name, code, lookup);
            });
        });
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// ---------------------------------------------------------------------------
// The entry.

PyObject* quendify_python_imports(function_object*, PyObject* const* slots) {
    PyObject* package_name = slots[0];
    PyObject* module_list = slots[1];
    PyObject* code = slots[2];
    if (PyUnicode_CheckExact(code)) return rewrite_text(package_name, module_list, code);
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
    nullptr,
};

}  // namespace quendify

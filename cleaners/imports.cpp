// quendify_python_imports: moves imported classes to their own modules of
// a package.
//
// Every line that starts with "from" and imports a listed class becomes one
// line per listed class, "from <package>.<module> import <class>", followed
// by the line reduced to the names it imports that are not listed, so that
// nothing the source imported is lost. Other lines are copied unchanged and
// the result is joined by "\n".
//
// The generic path below works through method calls on whatever objects it
// is given. An exact str `code` takes the fast path after it, which reads
// the str's buffer and writes the result in one piece; both give the same
// results and raise the same errors in the same order.
#include "../module/function_record.hpp"
#include "../module/names.hpp"
#include "operations.hpp"
#include "char_table.hpp"
#include "text_buffer.hpp"
#include "traced_vector.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

namespace quendify {

namespace {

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
// plans the result from the text's buffer: the size, the kind, and the few
// places where the output differs from the text. A second pass writes the
// result into one str made at its exact size, copying the text between
// those places in runs.

// Our own memory comes from the interpreter's allocator, so that it is
// counted where the result's memory is counted (tracemalloc).
template <class T>
using plan_vector = traced_vector<T>;

// A list that is only appended to and then read in order, kept in chunks
// that double in size: nothing is moved when it grows, and no memory is
// touched twice.
template <class T>
class plan_list {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    plan_list() = default;
    plan_list(const plan_list&) = delete;
    plan_list& operator=(const plan_list&) = delete;
    ~plan_list() {
        while (first_) {
            chunk* next = first_->next;
            PyMem_Free(first_);
            first_ = next;
        }
    }

    void push_back(const T& item) {
        if (!last_ || last_->count == last_->capacity) grow();
        last_->items()[last_->count++] = item;
        ++size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Reads the items in order.
    class reader {
    public:
        explicit reader(const plan_list& list) : chunk_(list.first_) {}
        const T& next() {
            while (index_ == chunk_->count) {
                chunk_ = chunk_->next;
                index_ = 0;
            }
            return chunk_->items()[index_++];
        }

    private:
        const typename plan_list::chunk* chunk_;
        std::size_t index_ = 0;
    };

private:
    struct chunk {
        chunk* next;
        std::size_t count;
        std::size_t capacity;
        T* items() { return reinterpret_cast<T*>(this + 1); }
        const T* items() const { return reinterpret_cast<const T*>(this + 1); }
    };
    static_assert(sizeof(chunk) % alignof(T) == 0);

    void grow() {
        std::size_t capacity = last_ ? std::min<std::size_t>(2 * last_->capacity, 1 << 16) : 64;
        void* memory = PyMem_Malloc(sizeof(chunk) + capacity * sizeof(T));
        if (!memory) throw std::bad_alloc();
        chunk* added = new (memory) chunk{nullptr, 0, capacity};
        (last_ ? last_->next : first_) = added;
        last_ = added;
    }

    chunk* first_ = nullptr;
    chunk* last_ = nullptr;
    std::size_t size_ = 0;
};

// class_dict's entries, looked up by the characters of an imported name in
// the code's buffer, with no str made for it. Only used where nothing the
// caller wrote can run once class_dict is built (every class name, every
// module name and the package name an exact str, whose formatting is the
// str itself), so that the table and class_dict cannot come to differ.
// The table holds its own references.
class class_table {
public:
    // Returns false, leaving the table empty, when an entry is not a pair
    // of exact strs (their hash, equality and formatting are then the
    // caller's code, and only class_dict itself can be asked; so is a str
    // of the old, not yet ready kind, which has no buffer to compare with),
    // or when the names collide too much for the table.
    bool build(PyObject* class_dict) {
        Py_ssize_t count = PyDict_GET_SIZE(class_dict);
        entries_.reserve(static_cast<std::size_t>(count));
        index_.reset(static_cast<std::size_t>(count));
        Py_ssize_t position = 0;
        PyObject *class_name, *module_name;
        while (PyDict_Next(class_dict, &position, &class_name, &module_name)) {
            if (!exact_ready_str(class_name) || !exact_ready_str(module_name)) return abandon();
            Py_ssize_t length = PyUnicode_GET_LENGTH(class_name);
            if (!index_.insert(str_chars_hash(class_name, 0, length), entries_.size())) return abandon();
            entries_.push_back({borrow(class_name), borrow(module_name)});
            lengths_ |= length_bit(length);
        }
        return true;
    }

    // The module name of the class called [name, name + length), borrowed
    // from the table, or nullptr when no class is called so.
    template <class Char>
    PyObject* find(const Char* name, Py_ssize_t length) const {
        if (!(lengths_ & length_bit(length))) return nullptr;
        std::size_t found = index_.find(chars_hash(name, length), [&](std::size_t index) {
            return equals(entries_[index].class_name.get(), name, length);
        });
        return found == probe_index::none ? nullptr : entries_[found].module_name.get();
    }

private:
    struct entry {
        ref class_name;
        ref module_name;
    };

    static bool exact_ready_str(PyObject* value) { return PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value); }

    bool abandon() {
        entries_.clear();
        lengths_ = 0;
        return false;
    }

    static std::uint64_t length_bit(Py_ssize_t length) {
        return std::uint64_t{1} << (length < 63 ? length : 63);
    }

    template <class Char>
    static bool equals(PyObject* class_name, const Char* name, Py_ssize_t length) {
        if (PyUnicode_GET_LENGTH(class_name) != length) return false;
        return with_chars(class_name, [&](const auto* chars) {
            for (Py_ssize_t i = 0; i < length; ++i) {
                if (static_cast<Py_UCS4>(chars[i]) != static_cast<Py_UCS4>(name[i])) return false;
            }
            return true;
        });
    }

    plan_vector<entry> entries_;
    probe_index index_;
    std::uint64_t lengths_ = 0;  // bit n: a class name of length n (63: 63 or more)
};

// `obj in class_dict`, then `class_dict[obj]`, for the imported name
// code[start:end].
class class_lookup {
public:
    class_lookup(PyObject* class_dict, PyObject* code, PyObject* package_name)
        : class_dict_(class_dict),
          code_(code),
          by_table_(PyUnicode_CheckExact(package_name) && table_.build(class_dict)) {}

    // 1 with `module_name` set when the name is a listed class, 0 when it
    // is not, -1 on error.
    template <class Char>
    int find(const Char* text, Py_ssize_t start, Py_ssize_t end, ref& module_name) const {
        if (by_table_) {
            PyObject* found = table_.find(text + start, end - start);
            if (!found) return 0;
            module_name = borrow(found);
            return 1;
        }
        // The live class_dict, twice, as the generic path asks it: a class
        // name may decide equality itself, and a formatting may have
        // changed the dict since the last name.
        ref obj = steal(PyUnicode_Substring(code_, start, end));
        if (!obj) return -1;
        int listed = PyDict_Contains(class_dict_, obj.get());
        if (listed <= 0) return listed;
        module_name = steal(PyObject_GetItem(class_dict_, obj.get()));
        return module_name ? 1 : -1;
    }

    // Whether the module names found stay alive as long as the lookup:
    // the table holds them; class_dict's own answers are new references.
    bool keeps_values() const { return by_table_; }

private:
    PyObject* class_dict_;
    PyObject* code_;
    class_table table_;
    bool by_table_;
};

// format(value, ""), ready to be read: for an exact str, the str itself.
ref formatted(PyObject* value) {
    ref text = PyUnicode_CheckExact(value) ? borrow(value) : format_value(value);
    if (text && PyUnicode_READY(text.get()) < 0) return {};
    return text;
}

// The plan keeps positions in the text as `Position`: 32 bits for texts
// shorter than 2**32 characters (all but the largest), which halves the
// plan of a text full of rewritten lines, and 64 bits otherwise.

// "from <package_text>.<module_text> import " and the name code[start:end].
// The texts are kept alive by the plan's `owned` references, by the class
// table, or by the caller (`package_name`).
template <class Position>
struct rewritten_name {
    PyObject* package_text;
    PyObject* module_text;
    Position start, end;
};

template <class Position>
struct span {
    Position start, end;
};

// The output lines of a rewritten from-line: its next `name_count`
// rewritten names and then, with unlisted names, the reduced line: the
// source code[line start:source_end], " import ", its next
// `unlisted_count` unlisted names and a final "," when the line ended with
// a comma.
template <class Position>
struct from_line_plan {
    Position source_end;
    Position name_count;
    Position unlisted_count;
    bool trailing_comma;
};

// code[start:end] is written otherwise: a from-line (it starts with "f")
// as its from_line_plan, a boundary other than "\n" as "\n".
template <class Position>
struct edit {
    Position start, end;
};

// The result: the text up to text_end (before the boundary that ends it)
// with its edits, in text order.
template <class Position>
struct imports_plan {
    plan_list<edit<Position>> edits;
    plan_list<from_line_plan<Position>> from_lines;
    plan_list<rewritten_name<Position>> names;
    plan_list<span<Position>> unlisted;
    plan_vector<ref> owned;
    Py_ssize_t text_end = 0;
    Py_ssize_t size = 0;
    Py_UCS4 bits = 0;  // the or of the result's characters, as far as it matters
};

// a + b for sizes, which are never negative. A sum too large for any str
// stays at PY_SSIZE_T_MAX, for which no str can be made either: the
// result then fails with MemoryError instead of being made too small.
constexpr Py_ssize_t add_sizes(Py_ssize_t a, Py_ssize_t b) {
    return a > PY_SSIZE_T_MAX - b ? PY_SSIZE_T_MAX : a + b;
}

// The first pass: the lines, in order, as the generic loop sees them,
// with every observable step taken where the generic path takes it.
template <class Char, class Position>
class imports_planner {
public:
    imports_planner(imports_plan<Position>& plan, const Char* text, Py_ssize_t length, Py_UCS4 text_floor,
                    const class_lookup& lookup, PyObject* package_name)
        : plan_(plan),
          text_(text),
          length_(length),
          text_floor_(text_floor),
          lookup_(lookup),
          package_name_(package_name) {}

    // Visits only the places where the output differs from the text: the
    // lines that start with "from" and the boundaries other than "\n".
    // Returns false on error.
    bool run(bool ascii) {
        plan_.size = length_;
        plan_.text_end = length_;
        if (length_ == 0) return true;
        // The scan looks one character back; the first has none before it.
        Py_ssize_t position = 1;
        if (text_[0] == 'f') {
            position = at_line_start(0);
        } else if (text_[0] != '\n' && is_line_break(text_[0])) {
            position = at_event(0);
        }
        if (position >= 0) {
            // Only a text of one byte per character can be ASCII.
            if constexpr (sizeof(Char) == 1) {
                position = ascii ? scan<true>(position) : scan<false>(position);
            } else {
                position = scan<false>(position);
            }
        }
        if (position < 0) return false;
        // The generic join leaves out the boundary that ends the text.
        Py_ssize_t last = length_ - 1;
        if (is_line_break(text_[last])) {
            if (text_[last] == '\n' && last > 0 && text_[last - 1] == '\r') --last;
            plan_.text_end = last;
            plan_.size -= length_ - last;
        }
        note_chars(cursor_, plan_.text_end);
        return true;
    }

private:
    // From `position` (not 0) to the end: returns the end, or -1 on error.
    template <bool Ascii>
    Py_ssize_t scan(Py_ssize_t position) {
        const Char* end = text_ + length_;
        while (position >= 0 && position < length_) {
            if (length_ - position >= 64) {
                const Char* block = text_ + position;
                std::uint64_t mask = find_line_events<Ascii>(block, end, Char{'f'});
                position = block - text_;
                if (mask != 0) {
                    position = at_events(position, mask);
                    continue;
                }
            }
            // The last characters, fewer than 64, one by one.
            position = is_line_event(text_ + position, Char{'f'}) ? at_event(position) : position + 1;
        }
        return position;
    }

    // The places of the block of 64 at `block`, in order; returns the
    // position to go on from, or -1 on error.
    Py_ssize_t at_events(Py_ssize_t block, std::uint64_t mask) {
        while (mask != 0) {
            Py_ssize_t next = at_event(block + __builtin_ctzll(mask));
            if (next < 0 || next - block >= 64) return next;
            mask &= ~std::uint64_t{0} << (next - block);
        }
        return block + 64;
    }

    // At a place that line_events found: returns the position to go on
    // from, or -1 on error.
    Py_ssize_t at_event(Py_ssize_t position) {
        Char c = text_[position];
        if (c == 'f') return text_[position - 1] == '\n' ? at_line_start(position) : position + 1;
        if (!is_line_break(c)) return position + 1;
        Py_ssize_t next = skip_line_break(text_ + position, text_ + length_) - text_;
        // The boundary that ends the text is left out, not replaced.
        if (next == length_) return next;
        if (!add_edit(position, next, 1)) return -1;
        // After "\r\n" the "\n" marks the next line's start itself.
        if (text_[next - 1] != '\n' && text_[next] == 'f') return at_line_start(next);
        return next;
    }

    // At the start of a line that begins with "f": returns the line's end,
    // where the scan goes on, or -1 on error.
    Py_ssize_t at_line_start(Py_ssize_t start) {
        if (!starts_with_word(text_ + start, text_ + length_, "from")) return start + 1;
        Py_ssize_t end = find_line_break(text_ + start + 4, text_ + length_) - text_;
        return plan_from_line(start, end) < 0 ? -1 : end;
    }

    // The from-line code[start:end]. Returns 1 when it is rewritten, 0 when
    // it is kept as it is, -1 on error.
    int plan_from_line(Py_ssize_t start, Py_ssize_t end) {
        const Char* line = text_ + start;
        const Char* line_end = text_ + end;
        const Char* source_end;
        const Char* object;
        if (!split_at_import(line + 4, line_end, source_end, object)) return 0;

        std::size_t first_name = plan_.names.size();
        unlisted_.clear();
        Py_ssize_t output = 0;
        Py_ssize_t unlisted_size = 0;
        bool last_empty = false;
        for (const Char* part = object;; ++part) {
            const Char* part_end = find_char(part, line_end, Char{','});
            const Char* obj = part;
            const Char* obj_end = part_end;
            while (obj < obj_end && is_space(*obj)) ++obj;
            while (obj_end > obj && is_space(obj_end[-1])) --obj_end;
            int listed = add_name(obj - text_, obj_end - text_, output);
            if (listed < 0) return -1;
            if (!listed && obj_end > obj) {
                unlisted_.push_back({place(obj), place(obj_end)});
                unlisted_size += obj_end - obj;
            }
            last_empty = obj == obj_end;
            if (part_end == line_end) break;
            part = part_end;
        }
        std::size_t name_count = plan_.names.size() - first_name;
        std::size_t unlisted_count = unlisted_.size();
        if (name_count == 0) return 0;
        // A "\n" between the rewritten lines.
        output = add_sizes(output, static_cast<Py_ssize_t>(name_count) - 1);
        const Char* reduced_end = source_end;
        if (unlisted_count != 0) {
            while (reduced_end > line && is_space(reduced_end[-1])) --reduced_end;
            note_chars(start, reduced_end - text_);
            for (const span<Position>& name : unlisted_) {
                note_chars(name.start, name.end);
                plan_.unlisted.push_back(name);
            }
            // "\n", the source, " import ", the names joined by ", ", maybe
            // ","; all of it is at most four times the line's length.
            Py_ssize_t reduced = 1 + (reduced_end - line) + 8 + unlisted_size +
                                 2 * (static_cast<Py_ssize_t>(unlisted_count) - 1) + last_empty;
            output = add_sizes(output, reduced);
        }
        // Both counts are below the line's length, so they fit a Position.
        plan_.from_lines.push_back({place(reduced_end), static_cast<Position>(name_count),
                                    static_cast<Position>(unlisted_count), last_empty});
        return add_edit(start, end, output) ? 1 : -1;
    }

    // Splits a from-line after its "from" at " import " (the first one),
    // or failing that at the first "import": the source ends at
    // `source_end`, the imported names start at `object`. Returns false
    // when the line holds no "import".
    static bool split_at_import(const Char* p, const Char* end, const Char*& source_end,
                                const Char*& object) {
        const Char* first = nullptr;
        for (; (p = find_char(p, end, Char{'i'})) != end; ++p) {
            if (!starts_with_word(p, end, "import")) continue;
            // "from" stands before p, so p[-1] is always readable.
            if (p[-1] == ' ' && end - p > 6 && p[6] == ' ') {
                source_end = p - 1;
                object = p + 7;
                return true;
            }
            if (!first) first = p;
        }
        if (!first) return false;
        source_end = first;
        object = first + 6;
        return true;
    }

    // Looks the name code[start:end] up; a listed one is planned as its
    // rewritten line, its values formatted now, as the generic path does.
    // Returns 1 for a listed name, 0 otherwise, -1 on error.
    int add_name(Py_ssize_t start, Py_ssize_t end, Py_ssize_t& output) {
        ref module_name;
        int listed = lookup_.find(text_, start, end, module_name);
        if (listed <= 0) return listed;
        PyObject* package_text = text_of(package_name_, true);
        if (!package_text) return -1;
        PyObject* module_text = text_of(module_name.get(), lookup_.keeps_values());
        if (!module_text) return -1;
        // "from ", the package, ".", the module, " import ", the name: the
        // lengths of strs in memory, whose sum fits; the line's sum may not.
        Py_ssize_t package_length = PyUnicode_GET_LENGTH(package_text);
        Py_ssize_t line_size = 5 + package_length + 1 + PyUnicode_GET_LENGTH(module_text) + 8 + (end - start);
        output = add_sizes(output, line_size);
        plan_.bits |= PyUnicode_MAX_CHAR_VALUE(package_text) | PyUnicode_MAX_CHAR_VALUE(module_text);
        note_chars(start, end);
        plan_.names.push_back(
            {package_text, module_text, static_cast<Position>(start), static_cast<Position>(end)});
        return 1;
    }

    // format(value, ""), kept alive by the plan's `owned` references
    // unless it is the value itself and the value outlives the plan
    // anyway (`alive`); nullptr on error.
    PyObject* text_of(PyObject* value, bool alive) {
        if (alive && PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value)) return value;
        ref text = formatted(value);
        if (!text) return nullptr;
        PyObject* kept = text.get();
        plan_.owned.push_back(std::move(text));
        return kept;
    }

    // Returns false with MemoryError when the result would be too long
    // for a str.
    bool add_edit(Py_ssize_t start, Py_ssize_t end, Py_ssize_t output) {
        // plan_.size still counts code[start:end], so `kept` is not negative.
        Py_ssize_t kept = plan_.size - (end - start);
        if (output > PY_SSIZE_T_MAX - kept) {
            PyErr_NoMemory();
            return false;
        }
        plan_.size = kept + output;
        note_chars(cursor_, start);
        cursor_ = end;
        plan_.edits.push_back({static_cast<Position>(start), static_cast<Position>(end)});
        return true;
    }

    Position place(const Char* p) const { return static_cast<Position>(p - text_); }

    // Counts the characters code[start:end] into the result's kind, until
    // the result is known to be at least as wide as the text.
    void note_chars(Py_ssize_t start, Py_ssize_t end) {
        if (plan_.bits < text_floor_) plan_.bits |= char_bits(text_ + start, text_ + end);
    }

    imports_plan<Position>& plan_;
    const Char* text_;
    Py_ssize_t length_;
    Py_UCS4 text_floor_;
    const class_lookup& lookup_;
    PyObject* package_name_;
    plan_vector<span<Position>> unlisted_;  // of the line being planned
    Py_ssize_t cursor_ = 0;      // where the text after the last edit starts
};

// The second pass: the plan written into the result's buffer.
template <class Out, class In, class Position>
void write_imports(const imports_plan<Position>& plan, const In* text, Out* out) {
    Py_ssize_t cursor = 0;
    typename plan_list<edit<Position>>::reader edits(plan.edits);
    typename plan_list<from_line_plan<Position>>::reader lines(plan.from_lines);
    typename plan_list<rewritten_name<Position>>::reader names(plan.names);
    typename plan_list<span<Position>>::reader unlisted_names(plan.unlisted);
    for (std::size_t count = plan.edits.size(); count > 0; --count) {
        const edit<Position>& change = edits.next();
        out = copy_chars(out, text + cursor, change.start - cursor);
        cursor = change.end;
        if (text[change.start] != 'f') {
            *out++ = '\n';
            continue;
        }
        const from_line_plan<Position>& line = lines.next();
        for (Position i = 0; i < line.name_count; ++i) {
            const rewritten_name<Position>& name = names.next();
            if (i > 0) *out++ = '\n';
            out = copy_ascii(out, "from ");
            out = copy_str(out, name.package_text);
            *out++ = '.';
            out = copy_str(out, name.module_text);
            out = copy_ascii(out, " import ");
            out = copy_chars(out, text + name.start, name.end - name.start);
        }
        if (line.unlisted_count != 0) {
            *out++ = '\n';
            out = copy_chars(out, text + change.start, line.source_end - change.start);
            out = copy_ascii(out, " import ");
            for (Position i = 0; i < line.unlisted_count; ++i) {
                const span<Position>& name = unlisted_names.next();
                if (i > 0) out = copy_ascii(out, ", ");
                out = copy_chars(out, text + name.start, name.end - name.start);
            }
            if (line.trailing_comma) *out++ = ',';
        }
    }
    copy_chars(out, text + cursor, plan.text_end - cursor);
}

// The narrowest character value of each kind: once the result holds one
// of the text's own kind, no character of the text can widen it further.
Py_UCS4 text_floor(PyObject* code) {
    if (PyUnicode_IS_ASCII(code)) return 0;
    switch (PyUnicode_KIND(code)) {
    case PyUnicode_1BYTE_KIND:
        return 0x80;
    case PyUnicode_2BYTE_KIND:
        return 0x100;
    default:
        return 0x10000;
    }
}

template <class Position>
PyObject* write_result(const imports_plan<Position>& plan, PyObject* code) {
    // With no edit the result is the text up to text_end; when that holds
    // no boundary either, it is a single line, which the generic join hands
    // back itself: the text, when it has no boundary at all, and the
    // interpreter's shared str of a line of one character.
    Py_ssize_t length = PyUnicode_GET_LENGTH(code);
    if (plan.edits.empty() && length > 0) {
        bool one_line = with_chars(code, [&](const auto* text) {
            return find_line_break(text, text + plan.text_end) == text + plan.text_end;
        });
        if (one_line && plan.text_end == length) return Py_NewRef(code);
        if (one_line && plan.size == 1) {
            return PyUnicode_FromOrdinal(static_cast<int>(PyUnicode_READ_CHAR(code, 0)));
        }
    }
    ref result = steal(PyUnicode_New(plan.size, max_char_for(plan.bits)));
    if (!result) return nullptr;
    with_chars(result.get(), [&](auto* out) {
        with_chars(code, [&](const auto* text) { write_imports(plan, text, out); });
    });
    return result.release();
}

template <class Position>
PyObject* rewrite_text(PyObject* package_name, PyObject* code, const class_lookup& lookup) {
    imports_plan<Position> plan;
    Py_UCS4 floor = text_floor(code);
    Py_ssize_t length = PyUnicode_GET_LENGTH(code);
    bool planned = with_chars(code, [&](const auto* text) {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(text)>>;
        imports_planner<Char, Position> planner(plan, text, length, floor, lookup, package_name);
        return planner.run(PyUnicode_IS_ASCII(code));
    });
    if (!planned) return nullptr;
    return write_result(plan, code);
}

PyObject* rewrite_text(PyObject* package_name, PyObject* module_list, PyObject* code) {
    if (PyUnicode_READY(code) < 0) return nullptr;
    ref class_dict = build_class_dict(module_list);
    if (!class_dict) return nullptr;
    try {
        class_lookup lookup(class_dict.get(), code, package_name);
        std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(code));
        if (length < std::numeric_limits<std::uint32_t>::max()) {
            return rewrite_text<std::uint32_t>(package_name, code, lookup);
        }
        return rewrite_text<std::uint64_t>(package_name, code, lookup);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* quendify_python_imports(function_object*, PyObject* const* slots) {
    PyObject* package_name = slots[0];
    PyObject* module_list = slots[1];
    PyObject* code = slots[2];
    if (PyUnicode_CheckExact(code)) return rewrite_text(package_name, module_list, code);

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

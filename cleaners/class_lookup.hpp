// The import rewriter's fast path: `obj in class_dict`, then
// `class_dict[obj]`, for an imported name in the text's buffer, and the
// line that a listed name becomes.
//
// When every class name and module name is an exact str, and so is
// `package_name`, no code of the caller runs until the result is made:
// class_dict cannot change, and a set of its keys answers for it, with no
// str made per name. When the module list is moreover an exact list of
// exact lists or tuples, nothing of class_dict can be seen at all (its
// subscriptions, hashes and comparisons run no code and cannot fail), and
// the set is made straight from the pairs, a later pair's module replacing
// an earlier one's as in the dict. Otherwise every name is looked up in
// class_dict itself, and its line made, as the generic path does.
//
// With the set, the line of a class, "from <package>.<module> import
// <class>", is written from its pieces the first time the class is found,
// and prepared in a store of characters at the result's width the second
// time, so that from then on it is written by one copy: a class imported
// once (a long module list of classes each imported by one line) costs no
// store, and one imported often pays for its pieces once.
#pragma once

#include "../module/names.hpp"
#include "imports_rules.hpp"
#include "str_view.hpp"
#include "string_set.hpp"
#include "traced_vector.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace quendify {

// The line a listed name becomes, in one of two places: a str made by the
// generic rule (class_dict answers), or characters at the result's width in
// the set's store of prepared lines (the set answers).
struct rewritten_name {
    PyObject* line;      // the str, or nullptr
    std::size_t offset;  // where the prepared line starts in the store, in bytes
    Py_ssize_t length;   // in characters
    Py_UCS4 bits;        // of its characters
    std::size_t pieces;  // the entry whose pieces are written, or string_set::none
};

// Characters kept at one width, appended to and kept from one call to
// the next; unlike a vector's, its growth writes nothing into the new
// room.
class char_store {
public:
    char_store() = default;
    char_store(const char_store&) = delete;
    char_store& operator=(const char_store&) = delete;
    ~char_store() { PyMem_Free(bytes_); }

    void clear() { used_ = 0; }
    std::size_t used() const { return used_; }
    std::size_t capacity() const { return capacity_; }
    const unsigned char* data() const { return bytes_; }
    unsigned char* data() { return bytes_; }

    // Room for `count` more bytes and `padding` beyond them; the position
    // of the first. Throws std::bad_alloc.
    unsigned char* append(std::size_t count, std::size_t padding) {
        if (count + padding > capacity_ - used_) grow(used_ + count + padding);
        unsigned char* at = bytes_ + used_;
        used_ += count;
        return at;
    }

    void release_memory() {
        PyMem_Free(bytes_);
        bytes_ = nullptr;
        used_ = capacity_ = 0;
    }

    void swap(char_store& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(used_, other.used_);
        std::swap(capacity_, other.capacity_);
    }

private:
    void grow(std::size_t needed);

    unsigned char* bytes_ = nullptr;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

class class_lookup {
public:
    // Names looked up together where the set is too large for the caches:
    // enough to overlap the waits for a from-line's names, few enough that
    // their hashes and entries stay in registers and the first cache.
    static constexpr int max_batch = 16;

    // What the store holds past its last line, so that a short line may be
    // copied as a block of this many bytes.
    static constexpr std::size_t store_padding = 64;

    // Builds class_dict, or the set in its place, for a text whose
    // characters are at most `text_max_char`; false on error.
    bool prepare(PyObject* module_list, PyObject* package_name, Py_UCS4 text_max_char);

    // The width the result starts at. With the set, every line it can
    // give fits: the result never widens while it is written.
    Py_UCS4 result_max_char() const { return result_max_char_; }

    bool by_set() const { return by_set_; }

    // How many names to look up together: one at a time when the set stays
    // in the processor's caches anyway, or when it is not used.
    int batch_size() const { return by_set_ && classes_.large() ? max_batch : 1; }

    // With the set: the prepared lines of `count` names (their entries'
    // indexes, string_set::none for a name that is not listed); with more
    // than one, their slots and lines are fetched ahead together (no code
    // runs, so the lookups may come before the lines of the names before
    // them are planned).
    template <class Char>
    void find_in_set(const str_view<Char>* names, int count, std::size_t* found) const {
        if (count == 1) {
            // A name of a length no key has is not hashed.
            found[0] = !classes_.may_hold(names[0].size())
                           ? string_set::none
                           : classes_.find_index(names[0].begin_pointer(), names[0].size(),
                                                 string_hash::of(names[0].begin_pointer(), names[0].size()),
                                                 line_match{classes_});
            return;
        }
        std::uint64_t hashes[max_batch];
        for (int i = 0; i < count; ++i) {
            hashes[i] = 0;
            if (!classes_.may_hold(names[i].size())) continue;
            hashes[i] = string_hash::of(names[i].begin_pointer(), names[i].size());
            classes_.prefetch(hashes[i]);
        }
        classes_.find_all(names, hashes, count, found, line_match{classes_});
    }

    // find_in_set of one name.
    template <class Char>
    std::size_t find_one(str_view<Char> name) const {
        std::size_t found;
        find_in_set(&name, 1, &found);
        return found;
    }

    // The line of the entry at `index`: its pieces the first time, its
    // prepared line after.
    rewritten_name line_of(std::size_t index) {
        prepared& line = prepared_[index];
        if (line.offset == unprepared) {
            if (!line.seen) {
                line.seen = true;
                const string_set::entry& entry = classes_.at(index);
                Py_ssize_t length = prefix_length_ + PyUnicode_GET_LENGTH(entry.value) +
                                    static_cast<Py_ssize_t>(literal::space_import_space.size()) +
                                    PyUnicode_GET_LENGTH(entry.key);
                return {nullptr, 0, length, line_bits(entry), index};
            }
            prepare_line(index);
        }
        return {nullptr, line.offset, line.length, line.bits, string_set::none};
    }
    // The characters of the store, at the result's width.
    const unsigned char* store() const { return store_.data(); }

    // The pieces of the entry's line at `out`, of the result's width.
    template <class Out>
    Out* write_pieces(Out* out, std::size_t index) const {
        const string_set::entry& entry = classes_.at(index);
        out = copy_chars(out, reinterpret_cast<const Out*>(prefix_.data()), prefix_length_);
        out = copy_str(out, entry.value);
        if constexpr (sizeof(Out) == 1) {
            static_assert(literal::space_import_space.size() == 8);
            std::memcpy(out, literal::space_import_space.data(), 8);
            out += 8;
        } else {
            out = copy_ascii(out, literal::space_import_space);
        }
        return copy_str(out, entry.key);
    }

    // Without the set: whether the name is listed, looked up in class_dict
    // as the generic path does, and its line, made by the generic rule.
    template <class Char>
    bool find_in_dict(str_view<Char> name, PyObject* package_name, ref& line) const {
        ref obj = steal(new_str(name));
        if (!obj) return false;
        int listed = PyDict_Contains(class_dict_.get(), obj.get());
        if (listed <= 0) return listed == 0;
        ref module_name = steal(PyObject_GetItem(class_dict_.get(), obj.get()));
        if (!module_name) return false;
        line = rewritten_line(package_name, module_name.get(), obj.get());
        return line && PyUnicode_READY(line.get()) == 0;
    }

    // The end of a call: the objects of the call are let go, and the
    // memory is kept for the next call unless it is more than `kept_bytes`.
    void end_call();

private:
    // The most memory kept from one call to the next: the set and lines of
    // a module list of over a hundred thousand classes (about a hundred
    // bytes a class). A kept block is never reused for anything else, so it
    // is kept only as large as ordinary module lists need.
    static constexpr std::size_t kept_bytes = std::size_t{16} << 20;

    static constexpr std::size_t unprepared = ~std::size_t{0};

    // The line of an entry: where it starts in the store (or unprepared),
    // its length and the bits of its characters, and whether its pieces
    // were written once.
    struct prepared {
        std::size_t offset;
        Py_ssize_t length;
        Py_UCS4 bits;
        bool seen;
    };

    // Tells a listed name by its entry's key.
    using line_match = string_set::key_match;

    Py_UCS4 line_bits(const string_set::entry& entry) const {
        return prefix_bits_ | PyUnicode_MAX_CHAR_VALUE(entry.value) | PyUnicode_MAX_CHAR_VALUE(entry.key);
    }

    bool prepare_dict(PyObject* module_list, bool try_set);
    bool from_pairs(PyObject* module_list);
    bool from_dict(PyObject* class_dict);
    void prepare_line(std::size_t index);
    void prepare_prefix();

    ref class_dict_;
    string_set classes_;
    bool by_set_ = false;
    PyObject* package_name_ = nullptr;
    Py_UCS4 text_max_char_ = 0;
    Py_UCS4 result_max_char_ = 0;
    Py_UCS4 module_bits_ = 0;    // the widest module name the set may give, even one since replaced
    std::size_t char_size_ = 1;  // of the store's characters
    traced_vector<prepared> prepared_;
    char_store store_;
    char_store prefix_;
    Py_ssize_t prefix_length_ = 0;
    Py_UCS4 prefix_bits_ = 0;
};

// The lookup a function object keeps from one call to the next, so that
// its memory is reused instead of taken afresh (and faulted in page by
// page) on every call. A call made while it is in use (from the code of
// a caller's object, or by another thread while that code runs) makes a
// lookup of its own.
struct kept_lookup {
    class_lookup lookup;
    bool busy = false;

    // The function object's, made with it.
    static PyObject* make_holder();
    static kept_lookup& of(PyObject* holder);
};

}  // namespace quendify

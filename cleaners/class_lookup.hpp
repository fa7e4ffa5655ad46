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
#pragma once

#include "imports_rules.hpp"
#include "str_view.hpp"
#include "string_set.hpp"
#include "traced_vector.hpp"

#include <cstdint>
#include <cstring>

namespace quendify {

// The line a listed name becomes, "from <package>.<module> import <name>",
// in one of two places: a str made by the generic rule (class_dict
// answers), or characters at the result's width in the set's store of
// prepared lines (the set answers).
struct rewritten_name {
    PyObject* line;      // the str, or nullptr
    std::size_t offset;  // where the prepared line starts in the store, in bytes
    Py_ssize_t length;   // in characters
    Py_UCS4 bits;        // of its characters
};

class class_lookup {
public:
    // Names looked up together where the set is too large for the caches:
    // enough to overlap the waits for a from-line's names, few enough that
    // their hashes and entries stay in registers and the first cache.
    static constexpr int max_batch = 16;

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

    // With the set: the entries of `count` names, nullptr for a name that
    // is not listed; with more than one, their slots and keys are fetched
    // ahead together (no code runs, so the lookups may come before the
    // lines of the names before them are made).
    template <class Char>
    void find_in_set(const str_view<Char>* names, int count, const string_set::entry** found) const {
        if (count == 1) {
            found[0] = classes_.find(names[0].begin_pointer(), names[0].size());
            return;
        }
        std::uint64_t hashes[max_batch];
        for (int i = 0; i < count; ++i) {
            hashes[i] = string_hash::of(names[i].begin_pointer(), names[i].size());
            classes_.prefetch(hashes[i]);
        }
        classes_.find_all(names, hashes, count, found);
    }

    // The prepared line of a listed name's entry, made the first time it
    // is asked for.
    rewritten_name prepared_line(const string_set::entry* found) {
        std::size_t index = classes_.index_of(found);
        if (prepared_[index].offset == unprepared) prepare_line(index, found);
        const prepared& line = prepared_[index];
        return {nullptr, line.offset, line.length, line.bits};
    }
    // The characters of the store, at the result's width.
    const unsigned char* store() const { return store_.data(); }
    // What the store holds past its last line, so that a short line may be
    // copied as a block of this many bytes.
    static constexpr std::size_t store_padding = 64;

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

private:
    static constexpr std::size_t unprepared = ~std::size_t{0};

    bool prepare_dict(PyObject* module_list, bool try_set);
    bool from_pairs(PyObject* module_list);
    bool from_dict(PyObject* class_dict);
    void start_store();
    void prepare_line(std::size_t index, const string_set::entry* found);

    ref class_dict_;
    string_set classes_;
    bool by_set_ = false;
    PyObject* package_name_ = nullptr;
    Py_UCS4 module_bits_ = 0;  // the widest module name the set may give, even one since replaced
    Py_UCS4 result_max_char_ = 0;
    // Per entry of the set: where its line starts in the store.
    struct prepared {
        std::size_t offset;
        Py_ssize_t length;
        Py_UCS4 bits;
    };
    traced_vector<prepared> prepared_;
    traced_vector<unsigned char> store_;
    std::size_t store_used_ = 0;
};

}  // namespace quendify

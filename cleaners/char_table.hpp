// Strs found by their characters, for the fast paths: a name read in a
// text's buffer is looked up without a str made for it.
//
// The hash covers every character, and equal characters hash alike
// whatever the kinds of the strs that hold them. Entries are placed by open
// addressing, each at most `max_probe` slots after the home of its hash,
// and a lookup looks at no more slots than that. Names crafted to share a
// hash (or bad luck) cannot make the table slow: an entry that would land
// further is refused, and the caller then asks the interpreter's own
// container, whose str hash is keyed per process.
#pragma once

#include <Python.h>

#include "traced_vector.hpp"

#include <cstddef>
#include <cstdint>

namespace quendify {

template <class Char>
std::uint64_t chars_hash(const Char* chars, Py_ssize_t length) {
    std::uint64_t hash = 14695981039346656037ull;
    for (Py_ssize_t i = 0; i < length; ++i) hash = (hash ^ static_cast<Py_UCS4>(chars[i])) * 1099511628211ull;
    return hash ^ (hash >> 29);
}

// chars_hash of text[start:end], a ready str.
inline std::uint64_t str_chars_hash(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return chars_hash(PyUnicode_1BYTE_DATA(text) + start, end - start);
        case PyUnicode_2BYTE_KIND:
            return chars_hash(PyUnicode_2BYTE_DATA(text) + start, end - start);
        default:
            return chars_hash(PyUnicode_4BYTE_DATA(text) + start, end - start);
    }
}

// The slots of a table whose entries the caller keeps in an array of its
// own, in insertion order: each slot holds an entry's hash and index.
class probe_index {
public:
    // Empties the index, sized for `count` entries.
    void reset(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        slots_.assign(capacity, slot{});
        mask_ = capacity - 1;
    }

    // Places entry `index` under `hash`; false when every slot it may take
    // is full, and the table cannot hold the entries the caller has.
    bool insert(std::uint64_t hash, std::size_t index) {
        for (std::size_t step = 0; step <= max_probe; ++step) {
            slot& candidate = slots_[(hash + step) & mask_];
            if (candidate.index == 0) {
                candidate = {hash, index + 1};
                return true;
            }
        }
        return false;
    }

    // The index of the first entry of `hash` for which `matches(index)`
    // holds, or `none`. Nothing was inserted past a free slot, so the
    // search ends at the first one.
    template <class Matches>
    std::size_t find(std::uint64_t hash, Matches&& matches) const {
        for (std::size_t step = 0; step <= max_probe; ++step) {
            const slot& candidate = slots_[(hash + step) & mask_];
            if (candidate.index == 0) break;
            if (candidate.hash == hash && matches(candidate.index - 1)) return candidate.index - 1;
        }
        return none;
    }

    static constexpr std::size_t none = ~std::size_t{0};

private:
    // Far more than a table at most half full needs for names that are
    // not made to collide.
    static constexpr std::size_t max_probe = 64;

    struct slot {
        std::uint64_t hash = 0;
        std::size_t index = 0;  // entry index + 1; 0 is a free slot
    };

    traced_vector<slot> slots_;
    std::size_t mask_ = 0;
};

}  // namespace quendify

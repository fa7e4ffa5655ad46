// Writing a fast path's result straight into the str that is returned.
//
// The result is made at the width of the text it is written from and
// grown as needed; whatever is written past its end is never read. At the
// end it is shrunk in place to its length, or copied once into a narrower
// str when every character that made it wide was left out (a str must have
// the narrowest kind that holds its characters, or it compares unequal to
// the same text made by the interpreter).
#pragma once

#include "str_view.hpp"

#include "../module/ref.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace quendify {

// The result being written. Its users write through a typed pointer at
// the current width: `position<Char>()` is where the next character goes,
// and `room()` characters may be written from there; `advance_to` records
// how far they got.
class str_writer {
public:
    // Spare characters beyond every request, so that a block of up to this
    // many characters may always be stored whole and then partly taken
    // back.
    static constexpr Py_ssize_t slack = 64;

    // A finished result whose block is unused by more than this share
    // (an eighth) is shrunk to its length; a fuller one keeps its block.
    // A result grown to what its pass promised (imports_fast.cpp) ends
    // within a sixteenth of it and some slack.
    static constexpr Py_ssize_t kept_waste_share = 8;

    // Starts an empty result of `capacity` characters at the width of
    // `max_char`; false with MemoryError.
    bool start(Py_ssize_t capacity, Py_UCS4 max_char) {
        capacity_ = capacity < PY_SSIZE_T_MAX - slack ? capacity + slack : PY_SSIZE_T_MAX;
        str_ = steal(PyUnicode_New(capacity_, max_char_for(max_char)));
        if (!str_) return false;
        data_ = PyUnicode_DATA(str_.get());
        max_char_ = max_char_for(max_char);
        size_ = 0;
        bits_ = 0;
        return true;
    }

    int kind() const { return PyUnicode_KIND(str_.get()); }
    Py_UCS4 max_char() const { return max_char_; }
    Py_ssize_t size() const { return size_; }

    template <class Char>
    Char* position() const {
        return static_cast<Char*>(data_) + size_;
    }
    template <class Char>
    void advance_to(Char* end) {
        size_ = end - static_cast<Char*>(data_);
    }
    Py_ssize_t room() const { return capacity_ - slack - size_; }

    Py_UCS4 char_at(Py_ssize_t index) const { return PyUnicode_READ(kind(), PyUnicode_DATA(str_.get()), index); }
    // Takes back what was written after the first `size` characters.
    void truncate(Py_ssize_t size) { size_ = size; }

    // Makes room for `count` more characters (and the slack); false with
    // MemoryError. The buffer may move: take the position again after.
    bool reserve(Py_ssize_t count) {
        if (count <= room()) return true;
        if (count > PY_SSIZE_T_MAX - slack - size_) {
            PyErr_NoMemory();
            return false;
        }
        Py_ssize_t needed = size_ + count + slack;
        // To the size the writer expects the result to reach, when it
        // says: a result that then ends within an eighth of its block is
        // kept as it is (finish), so that the same call repeated asks for
        // and frees blocks of the same sizes. Else half as much again each
        // time: linear in all, and at most half the result unused at the
        // end.
        Py_ssize_t grown = capacity_ <= PY_SSIZE_T_MAX / 3 * 2 ? capacity_ / 2 * 3 : PY_SSIZE_T_MAX;
        if (expected_ > 0) grown = expected_;
        return resize(needed > grown ? needed : grown);
    }

    // The length the result is now expected to reach, for its next growth.
    void expect(Py_ssize_t length) { expected_ = length < PY_SSIZE_T_MAX - slack ? length + slack : PY_SSIZE_T_MAX; }

    // The characters written are counted into the result's width: only a
    // result that ends with every character below its width's floor is
    // narrowed.
    void note_bits(Py_UCS4 bits) { bits_ |= bits; }

    // Moves the result to the width of `max_char` (wider than today's),
    // keeping what is written; false with MemoryError.
    bool widen(Py_UCS4 max_char) {
        ref wider = steal(PyUnicode_New(capacity_, max_char_for(max_char)));
        if (!wider) return false;
        copy_into(wider.get(), size_);
        str_ = std::move(wider);
        data_ = PyUnicode_DATA(str_.get());
        max_char_ = max_char_for(max_char);
        return true;
    }

    // The result: at its length and the narrowest width. Null with
    // MemoryError.
    PyObject* finish() {
        if (size_ == 0) return PyUnicode_New(0, 0);
        if (bits_ < floor_of(max_char_)) {
            ref narrow = steal(PyUnicode_New(size_, max_char_for(bits_)));
            if (!narrow) return nullptr;
            copy_into(narrow.get(), size_);
            return narrow.release();
        }
        if (capacity_ - size_ > capacity_ / kept_waste_share) {
            if (!resize(size_)) return nullptr;
            return str_.release();
        }
        // A block that is nearly full is kept as it is. Shrinking a large
        // one frees a block smaller than the one asked for, and the C
        // library, which serves from memory it holds only requests up to the
        // size of the last large block freed, then maps the next call's
        // block afresh, at a page fault per page: the same call repeated
        // would pay for all its pages every time. The str takes the length
        // it has, as a resize would set it.
        //
        // The interpreter offers no call that sets a str's length without
        // moving its block; the length is written where the interpreter's
        // own resize writes it. That is safe for this str, and the same on
        // 3.11, 3.12 and 3.13: `length` is a field of PyASCIIObject, the
        // documented head of every compact str in the public headers; the
        // str is compact (PyUnicode_New made it), referenced by nobody else,
        // never hashed (the hash is computed later, from the length), and
        // has no UTF-8 or wide copy cached (only PyUnicode_AsUTF8 and the
        // like make those, and nothing called them on it). The block is
        // freed by its address, whatever the length says. The results'
        // tests (test_a_result_is_an_ordinary_str and
        // test_requirement_results_are_ordinary_strs, run on every supported
        // version) read such strs back as C strings, hash and append to them.
        PyObject* str = str_.release();
        reinterpret_cast<PyASCIIObject*>(str)->length = size_;
        PyUnicode_WRITE(PyUnicode_KIND(str), PyUnicode_DATA(str), size_, 0);
        return str;
    }

private:
    bool resize(Py_ssize_t capacity) {
        PyObject* str = str_.release();
        // A str made here, referenced nowhere else and never hashed, may
        // be resized in place. On failure the old one is left as it was,
        // and still ours (unlike a bytes object's resize, which frees it).
        int resized = PyUnicode_Resize(&str, capacity);
        str_ = steal(str);
        data_ = PyUnicode_DATA(str_.get());
        if (resized < 0) return false;
        capacity_ = capacity;
        return true;
    }

    void copy_into(PyObject* target, Py_ssize_t count) const {
        with_kind(kind(), [&](auto from) {
            using From = typename decltype(from)::type;
            const From* chars = static_cast<const From*>(PyUnicode_DATA(str_.get()));
            with_kind(PyUnicode_KIND(target), [&](auto to) {
                using To = typename decltype(to)::type;
                copy_chars(static_cast<To*>(PyUnicode_DATA(target)), chars, count);
            });
        });
    }

    ref str_;
    void* data_ = nullptr;  // the characters of str_, which move only when it is made or resized
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
    Py_UCS4 max_char_ = 0;
    Py_UCS4 bits_ = 0;
    Py_ssize_t expected_ = 0;
};

}  // namespace quendify

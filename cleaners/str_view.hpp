// Reading an exact str in its own buffer, by its kind.
//
// The fast paths find line boundaries, blanks and separators directly in
// the characters of a str instead of calling its methods, and create
// objects only for what they return. The character classes are those of
// str's own methods: `is_line_break` is what splitlines splits at,
// `is_blank` what strip and split() remove.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendify {

// "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029".
inline bool is_line_break(Py_UCS4 ch) {
    constexpr std::uint32_t low_breaks = 0x3c00u | 0x70000000u;  // 0x0a-0x0d, 0x1c-0x1e
    if (ch <= 0x1e) return (low_breaks >> ch) & 1;
    return ch == 0x85 || ch == 0x2028 || ch == 0x2029;
}

inline bool is_blank(Py_UCS4 ch) { return Py_UNICODE_ISSPACE(ch); }

// A set of ASCII characters, tested in one step.
class ascii_set {
public:
    constexpr explicit ascii_set(const char* members) {
        for (; *members != '\0'; ++members) {
            unsigned char ch = static_cast<unsigned char>(*members);
            bits_[ch >> 6] |= std::uint64_t{1} << (ch & 63);
        }
    }
    constexpr bool has(Py_UCS4 ch) const { return ch < 128 && (bits_[ch >> 6] >> (ch & 63) & 1); }

private:
    std::uint64_t bits_[2] = {0, 0};
};

// The characters [start, end) of one str, read at the str's own width
// (Py_UCS1, Py_UCS2 or Py_UCS4). Positions stay those of the whole str, so
// a view can be turned back into a slice of it.
template <class Char>
struct str_view {
    const Char* data;
    Py_ssize_t start;
    Py_ssize_t end;

    bool empty() const { return start >= end; }
    Char front() const { return data[start]; }
    Char back() const { return data[end - 1]; }

    str_view stripped() const { return right_stripped().left_stripped(); }
    str_view left_stripped() const {
        Py_ssize_t first = start;
        while (first < end && is_blank(data[first])) ++first;
        return {data, first, end};
    }
    str_view right_stripped() const {
        Py_ssize_t last = end;
        while (last > start && is_blank(data[last - 1])) --last;
        return {data, start, last};
    }
    // The text before its first blank, once leading blanks are skipped:
    // the first word of split().
    str_view first_word() const {
        str_view rest = left_stripped();
        Py_ssize_t last = rest.start;
        while (last < rest.end && !is_blank(data[last])) ++last;
        return {data, rest.start, last};
    }

    // The position of the first `ch`, or `end` when there is none.
    Py_ssize_t find(Py_UCS4 ch) const {
        if constexpr (sizeof(Char) == 1) {
            if (ch > 0xff || empty()) return end;
            const void* found = std::memchr(data + start, static_cast<int>(ch), static_cast<std::size_t>(end - start));
            return found ? static_cast<const Char*>(found) - data : end;
        } else {
            Py_ssize_t i = start;
            while (i < end && data[i] != ch) ++i;
            return i;
        }
    }
    // The position of the first character of `set`, or `end`.
    Py_ssize_t find_any(const ascii_set& set) const {
        Py_ssize_t i = start;
        while (i < end && !set.has(data[i])) ++i;
        return i;
    }
    bool contains(Py_UCS4 ch) const { return find(ch) < end; }
    // Whether the ASCII text `part` (not empty) occurs in the view.
    bool contains(const char* part) const {
        for (Py_ssize_t i = find(static_cast<unsigned char>(part[0])); i < end;
             i = str_view{data, i + 1, end}.find(static_cast<unsigned char>(part[0]))) {
            Py_ssize_t j = 1;
            while (part[j] != '\0' && i + j < end && data[i + j] == static_cast<unsigned char>(part[j])) ++j;
            if (part[j] == '\0') return true;
        }
        return false;
    }
    // Whether the view is exactly the ASCII text `text`.
    bool equals(const char* text) const {
        Py_ssize_t i = start;
        for (; *text != '\0'; ++text, ++i) {
            if (i >= end || data[i] != static_cast<unsigned char>(*text)) return false;
        }
        return i == end;
    }

    str_view before(Py_ssize_t position) const { return {data, start, position}; }
    str_view after(Py_ssize_t position) const { return {data, position + 1, end}; }
};

// The lines of a view, one at a time, as str.splitlines() finds them:
// "\r\n" is one boundary, and a boundary at the very end opens no empty
// last line.
template <class Char>
class line_splitter {
public:
    explicit line_splitter(str_view<Char> text) : text_(text), position_(text.start) {}

    bool next(str_view<Char>& line) {
        if (position_ >= text_.end) return false;
        Py_ssize_t i = position_;
        while (i < text_.end && !is_line_break(text_.data[i])) ++i;
        line = {text_.data, position_, i};
        if (i < text_.end) i += (text_.data[i] == '\r' && i + 1 < text_.end && text_.data[i + 1] == '\n') ? 2 : 1;
        position_ = i;
        return true;
    }

private:
    str_view<Char> text_;
    Py_ssize_t position_;
};

// Calls `action` with a view of the whole of `text` (a ready str) at its
// own width, and returns what it returns.
template <class Action>
auto with_str_view(PyObject* text, Action&& action) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return action(str_view<Py_UCS1>{PyUnicode_1BYTE_DATA(text), 0, length});
        case PyUnicode_2BYTE_KIND:
            return action(str_view<Py_UCS2>{PyUnicode_2BYTE_DATA(text), 0, length});
        default:
            return action(str_view<Py_UCS4>{PyUnicode_4BYTE_DATA(text), 0, length});
    }
}

// Whether the characters [start, start + length) of `text` equal those of
// `other`, a ready str of that length, whatever the two kinds.
inline bool same_characters(PyObject* text, Py_ssize_t start, Py_ssize_t length, PyObject* other) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    int other_kind = PyUnicode_KIND(other);
    const void* other_data = PyUnicode_DATA(other);
    if (kind == other_kind) {
        return std::memcmp(static_cast<const char*>(data) + start * kind, other_data, length * kind) == 0;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (PyUnicode_READ(kind, data, start + i) != PyUnicode_READ(other_kind, other_data, i)) return false;
    }
    return true;
}

}  // namespace quendify

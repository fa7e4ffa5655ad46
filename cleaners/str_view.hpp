// Reading an exact str in its own buffer, by its kind: 1, 2 or 4 bytes per
// character (Py_UCS1, Py_UCS2, Py_UCS4).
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
#include <string_view>
#include <type_traits>

namespace quendify {

// The line boundaries of splitlines, the one statement of them that the
// scalar test below and the vector scanner (line_scanner.hpp) are built
// from: "\n", "\v", "\f", "\r"; "\x1c", "\x1d", "\x1e"; "\x85"; "\u2028",
// "\u2029". "\r\n" is one boundary of two characters, found by its "\r".
struct char_range {
    Py_UCS4 first;
    Py_UCS4 last;
};
inline constexpr char_range line_break_ranges[] = {{0x0a, 0x0d}, {0x1c, 0x1e}, {0x85, 0x85}, {0x2028, 0x2029}};

constexpr bool is_line_break(Py_UCS4 ch) {
    for (char_range range : line_break_ranges) {
        if (ch >= range.first && ch <= range.last) return true;
    }
    return false;
}

// A set of ASCII characters, tested in one step.
class ascii_set {
public:
    constexpr explicit ascii_set(std::string_view members) : members_(members) {
        for (char member : members) {
            unsigned char ch = static_cast<unsigned char>(member);
            (ch < 64 ? low_ : high_) |= std::uint64_t{1} << (ch & 63);
        }
    }
    constexpr bool has(Py_UCS4 ch) const {
        return ch < 64 ? (low_ >> ch & 1) != 0 : ch < 128 && (high_ >> (ch - 64) & 1) != 0;
    }
    constexpr std::string_view members() const { return members_; }

private:
    std::string_view members_;
    std::uint64_t low_ = 0;
    std::uint64_t high_ = 0;
};

// The ASCII whitespace of str.isspace: "\t" to "\r", "\x1c" to "\x1f", " ".
inline constexpr ascii_set ascii_blanks{"\t\n\v\f\r\x1c\x1d\x1e\x1f "};

inline bool is_blank(Py_UCS4 ch) { return ch < 128 ? ascii_blanks.has(ch) : Py_UNICODE_ISSPACE(ch); }

// The character type of a kind, handed to the action of with_kind.
template <class Char>
struct char_type {
    using type = Char;
};

// Calls `action` with char_type<Py_UCS1>, <Py_UCS2> or <Py_UCS4> for a str
// kind, and returns what it returns.
template <class Action>
decltype(auto) with_kind(int kind, Action&& action) {
    switch (kind) {
    case PyUnicode_1BYTE_KIND:
        return action(char_type<Py_UCS1>{});
    case PyUnicode_2BYTE_KIND:
        return action(char_type<Py_UCS2>{});
    default:
        return action(char_type<Py_UCS4>{});
    }
}

template <class Char>
constexpr int kind_of = sizeof(Char);

// The largest character a buffer of `Char` holds.
template <class Char>
constexpr Py_UCS4 max_of = sizeof(Char) == 1 ? 0xff : sizeof(Char) == 2 ? 0xffff : 0x10ffff;

// The character of a one-character rule text (names.hpp's `literal`), at
// the width it is compared at.
template <class Char = Py_UCS4>
constexpr Char character(std::string_view text) {
    return static_cast<Char>(static_cast<unsigned char>(text[0]));
}

// The `bytes` bytes at p (1 to 8) as the low bytes of a word, read with at
// most two loads that stay inside them.
inline std::uint64_t load_bytes(const void* p, std::size_t bytes) {
    const auto* at = static_cast<const unsigned char*>(p);
    if (bytes >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, at, 4);
        std::memcpy(&high, at + bytes - 4, 4);
        // The loads overlap where bytes < 8; the shared bytes are equal.
        return low | std::uint64_t{high} << (8 * (bytes - 4));
    }
    std::uint64_t word = at[0];
    if (bytes > 1) word |= std::uint64_t{at[bytes / 2]} << (8 * (bytes / 2));
    word |= std::uint64_t{at[bytes - 1]} << (8 * (bytes - 1));
    return word;
}

// The position of the first `ch` (not NUL) in data[from, end), or `end`:
// one-byte text is read 8 characters to a word, the word's bytes that
// equal `ch` found at once (no byte of the result is set by a carry, so
// the lowest set one is the first match).
template <class Char>
Py_ssize_t find_in_line(const Char* data, Py_ssize_t from, Py_ssize_t end, Char ch) {
    if constexpr (sizeof(Char) == 1) {
        constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fu;
        const std::uint64_t pattern = 0x0101010101010101u * ch;
        for (Py_ssize_t at = from; at < end; at += 8) {
            std::uint64_t word;
            if (end - at >= 8) {
                std::memcpy(&word, data + at, 8);
            } else {
                word = load_bytes(data + at, static_cast<std::size_t>(end - at));
            }
            std::uint64_t zero = word ^ pattern;
            std::uint64_t matches = ~(((zero & low7) + low7) | zero | low7);
            if (end - at < 8) matches &= (std::uint64_t{1} << (8 * (end - at))) - 1;
            if (matches != 0) return at + __builtin_ctzll(matches) / 8;
        }
        return end;
    } else {
        while (from < end && data[from] != ch) ++from;
        return from;
    }
}

// Whether the `length` characters at `a` equal those at `b`, whatever
// their two widths.
template <class A, class B>
bool same_chars(const A* a, const B* b, Py_ssize_t length) {
    if constexpr (std::is_same_v<A, B>) {
        std::size_t bytes = static_cast<std::size_t>(length) * sizeof(A);
        // Names are short: up to 16 bytes are two words, without a call.
        if (bytes <= 8) return bytes == 0 || load_bytes(a, bytes) == load_bytes(b, bytes);
        if (bytes <= 16) {
            return load_bytes(a, 8) == load_bytes(b, 8) &&
                   load_bytes(reinterpret_cast<const char*>(a) + bytes - 8, 8) ==
                       load_bytes(reinterpret_cast<const char*>(b) + bytes - 8, 8);
        }
        return std::memcmp(a, b, bytes) == 0;
    } else {
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (static_cast<Py_UCS4>(a[i]) != static_cast<Py_UCS4>(b[i])) return false;
        }
        return true;
    }
}

// The characters [start, end) of one buffer, read at its own width.
// Positions stay those of the whole buffer, so that a view can be turned
// back into a slice of the str it reads.
template <class Char>
struct str_view {
    const Char* data;
    Py_ssize_t start;
    Py_ssize_t end;

    Py_ssize_t size() const { return end - start; }
    bool empty() const { return start >= end; }
    Char front() const { return data[start]; }
    Char back() const { return data[end - 1]; }
    const Char* begin_pointer() const { return data + start; }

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
        if (ch > max_of<Char> || ch == 0) {
            Py_ssize_t i = start;
            while (i < end && data[i] != ch) ++i;
            return i;
        }
        return find_in_line(data, start, end, static_cast<Char>(ch));
    }
    // The position of the last `ch`, or `end` when there is none.
    Py_ssize_t find_last(Py_UCS4 ch) const {
        for (Py_ssize_t i = end; i > start; --i) {
            if (data[i - 1] == ch) return i - 1;
        }
        return end;
    }
    // The position of the first character of `set`, or `end`.
    Py_ssize_t find_any(const ascii_set& set) const {
        Py_ssize_t i = start;
        while (i < end && !set.has(data[i])) ++i;
        return i;
    }
    // The position of the first occurrence of the ASCII text `part` (not
    // empty), or `end`.
    // Views are short lines and names: a loop is sooner done than a call.
    Py_ssize_t find(std::string_view part) const {
        Py_ssize_t length = static_cast<Py_ssize_t>(part.size());
        const Char first = static_cast<unsigned char>(part[0]);
        for (Py_ssize_t i = start; i <= end - length; ++i) {
            if (data[i] == first && str_view{data, i, i + length}.equals(part)) return i;
        }
        return end;
    }
    bool contains(Py_UCS4 ch) const { return find(ch) < end; }
    bool contains(std::string_view part) const { return find(part) < end; }
    bool starts_with(std::string_view text) const {
        return size() >= static_cast<Py_ssize_t>(text.size()) &&
               str_view{data, start, start + static_cast<Py_ssize_t>(text.size())}.equals(text);
    }
    // Whether the view is exactly the ASCII text `text`.
    bool equals(std::string_view text) const {
        if (size() != static_cast<Py_ssize_t>(text.size())) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (data[start + static_cast<Py_ssize_t>(i)] != static_cast<unsigned char>(text[i])) return false;
        }
        return true;
    }

    str_view before(Py_ssize_t position) const { return {data, start, position}; }
    str_view after(Py_ssize_t position) const { return {data, position + 1, end}; }
    str_view from(Py_ssize_t position) const { return {data, position, end}; }
};

// Calls `action` with a view of the whole of `text` (a ready str) at its
// own width, and returns what it returns.
template <class Action>
decltype(auto) with_str_view(PyObject* text, Action&& action) {
    return with_kind(PyUnicode_KIND(text), [&](auto type) -> decltype(auto) {
        using Char = typename decltype(type)::type;
        return action(
            str_view<Char>{static_cast<const Char*>(PyUnicode_DATA(text)), 0, PyUnicode_GET_LENGTH(text)});
    });
}

// Whether the view equals the ready str `text`, whatever the two kinds.
template <class Char>
bool equals_str(str_view<Char> view, PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) != view.size()) return false;
    return with_str_view(text, [&](auto other) { return same_chars(view.begin_pointer(), other.data, view.size()); });
}

// A new str of the characters of a view: the narrowest kind that holds
// them, as every str the interpreter makes.
template <class Char>
PyObject* new_str(str_view<Char> view) {
    return PyUnicode_FromKindAndData(kind_of<Char>, view.begin_pointer(), view.size());
}

// The largest character a str of each width holds, and the smallest that
// needs that width: a result whose characters all lie below the floor of
// its width is narrowed.
constexpr Py_UCS4 max_char_for(Py_UCS4 bits) {
    return bits >= 0x10000 ? 0x10ffff : bits >= 0x100 ? 0xffff : bits >= 0x80 ? 0xff : 0x7f;
}
constexpr Py_UCS4 floor_of(Py_UCS4 max_char) {
    return max_char > 0xffff ? 0x10000 : max_char > 0xff ? 0x100 : max_char > 0x7f ? 0x80 : 0;
}

// The bitwise or of the characters in [p, end): its highest bit tells the
// narrowest width that holds them all.
template <class Char>
Py_UCS4 char_bits(const Char* p, const Char* end) {
    Py_UCS4 bits = 0;
    for (; p < end; ++p) bits |= *p;
    return bits;
}

// Copies `bytes`, from one to two Words, as two moves of a Word that
// overlap in the middle.
template <class Word>
void move_two(unsigned char* to, const unsigned char* from, std::size_t bytes) {
    Word head, tail;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + bytes - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + bytes - sizeof(Word), &tail, sizeof(Word));
}

// Copies `count` characters to `out`, widening or narrowing them as the
// widths differ (narrowing only ever meets characters that fit), and
// returns the position after them.
template <class Out, class In>
Out* copy_chars(Out* out, const In* in, Py_ssize_t count) {
    if constexpr (std::is_same_v<Out, In>) {
        auto* to = reinterpret_cast<unsigned char*>(out);
        auto* from = reinterpret_cast<const unsigned char*>(in);
        std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Out);
        // Names and keywords are short: two overlapping moves of a fixed
        // size copy them without a call.
        if (bytes >= 16) {
            std::memcpy(to, from, bytes);
        } else if (bytes >= 8) {
            move_two<std::uint64_t>(to, from, bytes);
        } else if (bytes >= 4) {
            move_two<std::uint32_t>(to, from, bytes);
        } else {
            for (std::size_t i = 0; i < bytes; ++i) to[i] = from[i];
        }
    } else {
        for (Py_ssize_t i = 0; i < count; ++i) out[i] = static_cast<Out>(in[i]);
    }
    return out + count;
}

template <class Out>
Out* copy_ascii(Out* out, std::string_view text) {
    for (char ch : text) *out++ = static_cast<unsigned char>(ch);
    return out;
}

// Copies the characters of the ready str `text`.
template <class Out>
Out* copy_str(Out* out, PyObject* text) {
    // Most often of the width written: no dispatch on its kind.
    if (PyUnicode_KIND(text) == kind_of<Out>) {
        return copy_chars(out, static_cast<const Out*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text));
    }
    return with_str_view(text, [&](auto view) { return copy_chars(out, view.data, view.size()); });
}

}  // namespace quendify

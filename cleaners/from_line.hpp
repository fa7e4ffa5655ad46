// The import rewriter's fast path for one from-line: its names looked up
// and its lines planned, in the generic order, then written at once.
//
// A line is planned before anything of it is written: where class_dict
// answers, the lines of its listed names are made by the generic rule and
// may need a wider result than the one being written, which then widens
// before the line goes out.
#pragma once

#include "../module/names.hpp"
#include "class_lookup.hpp"
#include "line_scanner.hpp"
#include "str_view.hpp"
#include "str_writer.hpp"
#include "traced_vector.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quendify {

// a + b for sizes, which are never negative. A sum too large for any str
// stays at PY_SSIZE_T_MAX, for which no str can be made either: the
// result then fails with MemoryError instead of being made too small.
constexpr Py_ssize_t add_sizes(Py_ssize_t a, Py_ssize_t b) { return a > PY_SSIZE_T_MAX - b ? PY_SSIZE_T_MAX : a + b; }

constexpr Py_ssize_t length_of(std::string_view text) { return static_cast<Py_ssize_t>(text.size()); }

// A planned from-line. The vectors are kept from one line to the next.
template <class Char>
struct from_line {
    str_view<Char> line;
    str_view<Char> source;  // before " import ", without trailing blanks
    traced_vector<rewritten_name> rewritten;
    traced_vector<str_view<Char>> unlisted;
    traced_vector<ref> owned;  // lines made by the generic rule for this line
    bool trailing_comma = false;
    Py_ssize_t size = 0;  // of its output
    Py_UCS4 bits = 0;     // of the characters it writes that are not the text's own

    void clear() {
        rewritten.clear();
        unlisted.clear();
        owned.clear();
        size = 0;
        bits = 0;
    }
};

// An ASCII text of at most 8 characters as the word a load of them from
// one-byte text gives.
constexpr std::uint64_t word_of_ascii(std::string_view text) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < text.size() && i < 8; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    return word;
}

// rest.find(" import "): in one-byte text, from one blank to the next, the
// eight characters after each compared as one word.
template <class Char>
Py_ssize_t find_spaced_import(str_view<Char> rest) {
    if constexpr (sizeof(Char) == 1) {
        static_assert(literal::space_import_space.size() == 8);
        constexpr std::uint64_t spaced_import = word_of_ascii(literal::space_import_space);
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
// failing that at the first "import", as the generic path's split does:
// the source ends at `source_end`, the imported names start at `object`.
// Returns false when the line holds no "import".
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

// The size of the reduced line, with the "\n" before it: "\n", the source,
// " import ", the names joined by ", ", maybe ","; all of it is at most
// four times the line's length.
inline Py_ssize_t reduced_line_size(Py_ssize_t source_size, Py_ssize_t unlisted_count, Py_ssize_t unlisted_size,
                                    bool trailing_comma) {
    return 1 + source_size + length_of(literal::space_import_space) + unlisted_size +
           (unlisted_count - 1) * length_of(literal::comma_space) + trailing_comma;
}

// The imported names of a from-line, cut at their commas and stripped of
// their blanks, one at a time, as split(",") and strip() cut them.
//
// In ASCII text whose names part fits one block of 64 characters (nearly
// every line), the commas and the blanks of the block are found at once,
// as two masks (commas_and_blanks), and every name is then a few bit
// operations on them. Otherwise each comma is looked for in turn and each
// name stripped by the views.
template <scanner_level Level, bool Ascii, class Char>
class name_cutter {
public:
    // The names of `text` from `object` on; the buffer may be read up to
    // `readable`.
    name_cutter(str_view<Char> text, Py_ssize_t object, Py_ssize_t readable) : text_(text), part_(object) {
        if constexpr (Ascii && sizeof(Char) == 1) {
            length_ = text.end - object;
            masked_ = length_ <= mask_block;
            if (masked_) commas_and_blanks<Level>(text.data + object, length_, readable - object, commas_, blanks_);
        }
    }

    bool more() const { return more_; }

    str_view<Char> next() {
        if constexpr (Ascii && sizeof(Char) == 1) {
            if (masked_) return next_in_block();
        }
        Py_ssize_t part_end = find_in_line(text_.data, part_, text_.end, character<Char>(literal::comma));
        str_view<Char> name = str_view<Char>{text_.data, part_, part_end}.stripped();
        more_ = part_end < text_.end;
        part_ = part_end + 1;
        return name;
    }

private:
    // The characters one mask holds: a bit each in a 64-bit word. Nearly
    // every from-line's names fit; a longer part takes the loop.
    static constexpr Py_ssize_t mask_block = 64;

    str_view<Char> next_in_block() {
        Py_ssize_t base = text_.end - length_;
        Py_ssize_t from = part_ - base;
        std::uint64_t ahead = from < mask_block ? commas_ >> from << from : 0;
        Py_ssize_t to = ahead != 0 ? __builtin_ctzll(ahead) : length_;
        more_ = to < length_;
        part_ = base + to + 1;
        // The characters of the part that are not blanks.
        std::uint64_t part = to - from >= mask_block ? ~std::uint64_t{0} : ((std::uint64_t{1} << (to - from)) - 1) << from;
        std::uint64_t kept = ~blanks_ & part;
        if (kept == 0) return {text_.data, base + from, base + from};
        return {text_.data, base + __builtin_ctzll(kept), base + mask_block - __builtin_clzll(kept)};
    }

    str_view<Char> text_;
    Py_ssize_t part_;
    Py_ssize_t length_ = 0;
    bool masked_ = false;
    bool more_ = true;
    std::uint64_t commas_ = 0;
    std::uint64_t blanks_ = 0;
};

// Looks the name up; a listed one is planned as its line. Where class_dict
// answers, the line is made now, as the generic path makes it. `listed`
// tells whether it is.
template <class Char>
bool plan_name(from_line<Char>& line, class_lookup& lookup, PyObject* package_name, str_view<Char> name,
               std::size_t found, bool& listed) {
    rewritten_name rewritten;
    if (lookup.by_set()) {
        listed = found != string_set::none;
        if (!listed) return true;
        rewritten = lookup.line_of(found);
    } else {
        ref made;
        if (!lookup.find_in_dict(name, package_name, made)) return false;
        listed = static_cast<bool>(made);
        if (!listed) return true;
        rewritten = {made.get(), 0, PyUnicode_GET_LENGTH(made.get()), PyUnicode_MAX_CHAR_VALUE(made.get()),
                     string_set::none};
        line.owned.push_back(std::move(made));
    }
    line.size = add_sizes(line.size, rewritten.length);
    line.bits |= rewritten.bits;
    line.rewritten.push_back(rewritten);
    return true;
}

// Plans the from-line `text`; `rewritten` tells whether it is rewritten
// (when not, it is kept as it is).
template <scanner_level Level, bool Ascii, class Char>
bool plan_from_line(from_line<Char>& line, class_lookup& lookup, PyObject* package_name, str_view<Char> text,
                    Py_ssize_t readable, bool& rewritten) {
    line.clear();
    line.line = text;
    rewritten = false;
    Py_ssize_t source_end, object;
    if (!split_at_import(text.from(text.start + length_of(literal::from)), source_end, object)) return true;
    Py_ssize_t unlisted_size = 0;
    bool last_empty = false;
    // The names are taken a batch at a time, looked up together where the
    // set of class names answers for class_dict.
    str_view<Char> batch[class_lookup::max_batch];
    std::size_t found[class_lookup::max_batch];
    const int batch_size = lookup.batch_size();
    name_cutter<Level, Ascii, Char> names_of(text, object, readable);
    while (names_of.more()) {
        int count = 0;
        for (; count < batch_size && names_of.more(); ++count) batch[count] = names_of.next();
        if (lookup.by_set()) {
            lookup.find_in_set(batch, count, found);
        } else {
            std::fill_n(found, count, string_set::none);
        }
        for (int i = 0; i < count; ++i) {
            str_view<Char> obj = batch[i];
            bool listed;
            if (!plan_name(line, lookup, package_name, obj, found[i], listed)) return false;
            if (!listed && !obj.empty()) {
                line.unlisted.push_back(obj);
                unlisted_size += obj.size();
            }
            last_empty = obj.empty();
        }
    }
    if (line.rewritten.empty()) return true;
    rewritten = true;
    // A "\n" between the rewritten lines.
    line.size = add_sizes(line.size, static_cast<Py_ssize_t>(line.rewritten.size()) - 1);
    if (!line.unlisted.empty()) {
        line.source = text.before(source_end).right_stripped();
        line.trailing_comma = last_empty;
        Py_ssize_t reduced = reduced_line_size(line.source.size(), static_cast<Py_ssize_t>(line.unlisted.size()),
                                               unlisted_size, last_empty);
        line.size = add_sizes(line.size, reduced);
    }
    return true;
}

// The bits of the text's characters in `text`, gathered unless the text is
// ASCII.
template <bool Ascii, class Char>
void gather_bits(str_view<Char> text, Py_UCS4& bits) {
    if constexpr (!Ascii) bits |= char_bits(text.begin_pointer(), text.begin_pointer() + text.size());
}

// A prepared line of `length` characters, at the result's width, from the
// lookup's store. A short one is copied as one block of the store's
// padding, whatever its length: the store holds that much past every line,
// and the result has that much room past what it reserves.
template <class Out>
Out* copy_prepared(Out* out, const unsigned char* chars, Py_ssize_t length) {
    std::size_t bytes = static_cast<std::size_t>(length) * sizeof(Out);
    static_assert(class_lookup::store_padding <= str_writer::slack);
    if (bytes <= class_lookup::store_padding) {
        std::memcpy(out, chars, class_lookup::store_padding);
    } else {
        std::memcpy(out, chars, bytes);
    }
    return out + length;
}

// Writes the planned from-line at `out`; returns the position after it.
// `bits` gathers the characters that go into it, the text's own only
// unless the text is ASCII.
template <bool Ascii, class Out, class Char>
Out* write_from_line(const from_line<Char>& line, const class_lookup& lookup, Out* out, Py_UCS4& bits) {
    bool first = true;
    for (const rewritten_name& name : line.rewritten) {
        if (!first) *out++ = '\n';
        first = false;
        if (name.line != nullptr) {
            out = copy_str(out, name.line);
        } else if (name.pieces != string_set::none) {
            out = lookup.write_pieces(out, name.pieces);
        } else {
            out = copy_prepared(out, lookup.store() + name.offset, name.length);
        }
    }
    bits |= line.bits;
    if (line.unlisted.empty()) return out;
    *out++ = '\n';
    out = copy_chars(out, line.source.begin_pointer(), line.source.size());
    gather_bits<Ascii>(line.source, bits);
    out = copy_ascii(out, literal::space_import_space);
    first = true;
    for (str_view<Char> name : line.unlisted) {
        if (!first) out = copy_ascii(out, literal::comma_space);
        first = false;
        out = copy_chars(out, name.begin_pointer(), name.size());
        gather_bits<Ascii>(name, bits);
    }
    if (line.trailing_comma) out = copy_ascii(out, literal::comma);
    return out;
}

}  // namespace quendify

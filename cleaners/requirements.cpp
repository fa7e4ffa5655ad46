// quendify_python_requirements: cleans the text of a requirement file.
//
// The text is trimmed and split into lines; a line ending with a backslash
// is joined to the next, as pip reads the format (comments excepted). Then
// each line is cleaned:
//   - blank lines are dropped;
//   - comments ("#...") and pip options ("-r ...", "--hash=...") are kept
//     as they are;
//   - an inline comment (a "#" after a blank) is split off first, so that
//     nothing in it is taken for a marker or a pin, and put back after the
//     cleaned requirement with the blanks that stood before it;
//   - an environment marker is split off at the first ";";
//   - a direct reference, URL or local path is kept as it stands; any
//     other requirement is cut before its first version operator;
//   - a requirement whose name is in std_modules is dropped;
//   - the marker, when there is one, is put back after "; " (" ; " after
//     a direct reference, whose address would otherwise run into it);
//     pip options after the marker of a cut requirement ("--hash=...")
//     go with its version; a " -" inside a quoted marker value is no
//     option.
// The result is the status pair ("\n"-joined lines, "").
#include "../module/function_record.hpp"
#include "../module/names.hpp"
#include "kept_state.hpp"
#include "line_scanner.hpp"
#include "operations.hpp"
#include "str_view.hpp"
#include "str_writer.hpp"
#include "string_set.hpp"
#include "traced_vector.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

namespace quendify {

namespace {

// ---------------------------------------------------------------------------
// The generic path: every step is a method of the objects at hand.

// Whether the part before the marker is a direct reference ("name @ url"),
// a URL or a local path. Such a requirement is kept whole: cutting at "="
// or "~" there would cut into an address or a home directory.
bool is_direct_reference(PyObject* head, bool& direct) {
    for (PyObject* part : {names.at, names.scheme_separator}) {
        if (!contains(head, part, direct)) return false;
        if (direct) return true;
    }
    return starts_with(head, names.path_starts, direct);
}

// A place that text.find gives when there is none.
constexpr Py_ssize_t nowhere = -1;

// text.find(part, start) where the scans below need it: the place found,
// or `nowhere`. A place before `start`, which str's own find never gives,
// counts as none, so that a scan always moves on.
bool find_from(PyObject* text, PyObject* part, Py_ssize_t start, Py_ssize_t& position) {
    ref from = steal(PyLong_FromSsize_t(start));
    if (!from) return false;
    ref found_at = call_method(text, names.find, part, from.get());
    if (!found_at) return false;
    position = PyLong_AsSsize_t(found_at.get());
    if (position == -1 && PyErr_Occurred()) return false;
    if (position < start) position = nowhere;
    return true;
}

// The requirement cut before its first version-operator character.
ref without_version(PyObject* head) {
    Py_ssize_t cut = PyObject_Length(head);
    if (cut < 0) return {};
    Py_ssize_t operator_count = PyTuple_GET_SIZE(names.version_operators);
    for (Py_ssize_t i = 0; i < operator_count; ++i) {
        Py_ssize_t position;
        if (!find_from(head, PyTuple_GET_ITEM(names.version_operators, i), 0, position)) return {};
        if (position != nowhere && position < cut) cut = position;
    }
    ref before_operator = steal(PySequence_GetSlice(head, 0, cut));
    if (!before_operator) return {};
    return call_method(before_operator.get(), names.rstrip);
}

// The places of one part in a text, in order, for a scan that jumps
// forward: a place found before is reused while it still lies ahead, so
// that each part is looked for over the text once, whatever the jumps.
class next_place {
public:
    next_place(PyObject* text, PyObject* part) : text_(text), part_(part) {}

    // The first place at or after `position`, or `nowhere`.
    bool from(Py_ssize_t position, Py_ssize_t& place) {
        if (!searched_ || (found_ != nowhere && found_ < position)) {
            if (!find_from(text_, part_, position, found_)) return false;
            searched_ = true;
        }
        place = found_;
        return true;
    }

private:
    PyObject* text_;
    PyObject* part_;
    Py_ssize_t found_ = nowhere;
    bool searched_ = false;
};

// Where the pip options after a marker start: its first " -" outside a
// quoted string ('...' or "...", an unclosed one running to the end), or
// `nowhere`.
bool options_start(PyObject* marker, Py_ssize_t& dash) {
    next_place option(marker, names.space_dash);
    next_place single(marker, names.single_quote);
    next_place double_(marker, names.double_quote);
    for (Py_ssize_t position = 0;;) {
        Py_ssize_t single_at, double_at;
        if (!option.from(position, dash) || !single.from(position, single_at) ||
            !double_.from(position, double_at)) {
            return false;
        }
        if (dash == nowhere) return true;
        Py_ssize_t quote = single_at == nowhere   ? double_at
                           : double_at == nowhere ? single_at
                                                  : std::min(single_at, double_at);
        if (quote == nowhere || dash < quote) return true;
        PyObject* closing = quote == single_at ? names.single_quote : names.double_quote;
        Py_ssize_t closed;
        if (!find_from(marker, closing, quote + 1, closed)) return false;
        if (closed == nowhere) {
            dash = nowhere;
            return true;
        }
        position = closed + 1;
    }
}

// A stripped marker without the pip options that follow it on the line
// (from its first blank-separated word that starts with "-", where pip
// itself starts reading options). They are the "--hash" values of the
// version just cut, and would make pip refuse the unpinned requirement.
ref without_options(ref marker) {
    bool only_options;
    if (!starts_with(marker.get(), names.dash, only_options)) return {};
    if (only_options) return borrow(names.empty);
    Py_ssize_t position;
    if (!options_start(marker.get(), position)) return {};
    if (position == nowhere) return marker;
    ref before_options = steal(PySequence_GetSlice(marker.get(), 0, position));
    if (!before_options) return {};
    return call_method(before_options.get(), names.rstrip);
}

// Where the inline comment of a stripped line starts: at its first "#"
// that follows a blank, as pip reads the format (after any other
// character, as in "repo.git#egg=pkg", a "#" is part of the requirement);
// or `nowhere`.
bool comment_start(PyObject* req, Py_ssize_t& hash) {
    for (Py_ssize_t position = 0;;) {
        if (!find_from(req, names.hash, position, hash)) return false;
        if (hash == nowhere) return true;
        if (hash > 0) {
            ref before = steal(PySequence_GetSlice(req, hash - 1, hash));
            if (!before) return false;
            bool blank;
            if (!truth(call_method(before.get(), names.isspace), blank)) return false;
            if (blank) return true;
        }
        position = hash + 1;
    }
}

// Splits the inline comment off a stripped line: `req` keeps the
// requirement without the blanks before the comment, `comment` gets those
// blanks and the comment. A comment put back after a requirement must not
// end with a backslash, which would join the next line to it (as a line of
// its own it could not), so trailing backslashes go, and blanks with them.
// False on error.
bool split_comment(ref& req, ref& comment) {
    Py_ssize_t hash;
    if (!comment_start(req.get(), hash)) return false;
    if (hash == nowhere) return true;
    ref before = steal(PySequence_GetSlice(req.get(), 0, hash));
    if (!before) return false;
    ref requirement = call_method(before.get(), names.rstrip);
    if (!requirement) return false;
    Py_ssize_t kept = PyObject_Length(requirement.get());
    if (kept < 0) return false;
    ref rest = steal(PySequence_GetSlice(req.get(), kept, PY_SSIZE_T_MAX));
    if (!rest) return false;
    comment = call_method(rest.get(), names.rstrip, names.blanks_and_backslash);
    if (!comment) return false;
    req = std::move(requirement);
    return true;
}

// The pieces joined into one str; the join checks that every piece is a
// str, whatever the methods that made them returned.
ref concatenated(PyObject* const* pieces, Py_ssize_t count) {
    ref tuple = steal(PyTuple_New(count));
    if (!tuple) return {};
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(pieces[i]));
    return steal(PyUnicode_Join(names.empty, tuple.get()));
}

// The project name of a requirement: the text before its first "[" or
// blank.
ref requirement_name(PyObject* requirement) {
    ref before_extras_parts = adopted(call_method(requirement, names.split, names.open_bracket, names.one));
    if (!before_extras_parts) return {};
    ref before_extras = steal(PyObject_GetItem(before_extras_parts.get(), names.zero));
    if (!before_extras) return {};
    ref words = adopted(call_method(before_extras.get(), names.split));
    if (!words) return {};
    Py_ssize_t word_count = PyObject_Length(words.get());
    if (word_count < 0) return {};
    if (word_count == 0) return borrow(names.empty);
    return steal(PyObject_GetItem(words.get(), names.zero));
}

// Whether the name is listed in the std_modules bound at this moment. The
// name is looked up anew on every call, so a caller who rebinds or changes
// the list changes the next line's test.
bool is_std_module(function_object* self, PyObject* name, bool& standard) {
    ref std_modules = steal(lookup_global(self, names.std_modules));
    return std_modules && contains(std_modules.get(), name, standard);
}

// Appends the cleaned form of one (joined) line to `cleaned`, or nothing
// when the line is dropped. False on error.
bool clean_line(function_object* self, PyObject* line, PyObject* cleaned) {
    ref req = call_method(line, names.strip);
    bool non_empty;
    if (!truth(req, non_empty)) return false;
    if (!non_empty) return true;

    bool kept_as_is;
    if (!starts_with(req.get(), names.comment_or_option, kept_as_is)) return false;
    if (kept_as_is) return PyList_Append(cleaned, req.get()) == 0;

    ref comment;
    if (!split_comment(req, comment)) return false;

    ref head, marker;
    ref marker_parts = adopted(call_method(req.get(), names.split, names.semicolon, names.one));
    if (!marker_parts) return false;
    int obtained;
    if (!unpack_up_to_two(marker_parts.get(), head, marker, obtained)) return false;
    if (!head) head = borrow(names.empty);

    bool direct;
    if (!is_direct_reference(head.get(), direct)) return false;
    ref requirement = direct ? call_method(head.get(), names.strip) : without_version(head.get());
    bool has_requirement;
    if (!truth(requirement, has_requirement)) return false;
    if (!has_requirement) return true;

    ref name = requirement_name(requirement.get());
    if (!name) return false;
    bool standard;
    if (!is_std_module(self, name.get(), standard)) return false;
    if (standard) return true;

    // The requirement, maybe "; " (or " ; ") and the marker, maybe the
    // comment.
    PyObject* pieces[4] = {requirement.get()};
    Py_ssize_t piece_count = 1;
    ref stripped_marker;
    if (marker) {
        stripped_marker = call_method(marker.get(), names.strip);
        if (stripped_marker && !direct) stripped_marker = without_options(std::move(stripped_marker));
        bool has_marker;
        if (!truth(stripped_marker, has_marker)) return false;
        if (has_marker) {
            // No blank after the ";" before a marker that starts with "#":
            // it would make the marker a comment.
            bool tight;
            if (!starts_with(stripped_marker.get(), names.hash, tight)) return false;
            if (direct) {
                pieces[piece_count++] = tight ? names.space_semicolon : names.spaced_semicolon;
            } else {
                pieces[piece_count++] = tight ? names.semicolon : names.semicolon_space;
            }
            pieces[piece_count++] = stripped_marker.get();
        }
    }
    if (comment) pieces[piece_count++] = comment.get();
    if (piece_count == 1) return PyList_Append(cleaned, requirement.get()) == 0;
    ref cleaned_line = concatenated(pieces, piece_count);
    return cleaned_line && PyList_Append(cleaned, cleaned_line.get()) == 0;
}

// A line that ends with a backslash goes on on the next line; a comment
// never does, even one that ends a continued line (pip reads it the same
// way), so the line after it stays a line of its own.
bool continues(PyObject* line, bool& continued) {
    if (!truth(call_method(line, names.endswith, names.backslash), continued)) return false;
    if (!continued) return true;
    ref stripped = call_method(line, names.strip);
    if (!stripped) return false;
    bool comment;
    if (!starts_with(stripped.get(), names.hash, comment)) return false;
    continued = !comment;
    return true;
}

PyObject* clean_requirements(function_object* self, PyObject* value) {
    ref stripped = call_method(value, names.strip);
    if (!stripped) return nullptr;
    ref requirements = adopted(call_method(stripped.get(), names.splitlines));
    if (!requirements) return nullptr;

    ref cleaned = untracked_list();
    if (!cleaned) return nullptr;
    ref all_but_last = steal(PySlice_New(nullptr, names.minus_one, nullptr));
    if (!all_but_last) return nullptr;
    for_each lines(requirements.get());
    if (!lines.ok()) return nullptr;
    // The lines of a continued line so far, each without its backslash;
    // they are joined once, when the line ends, so that a long chain of
    // continued lines costs no more than its length.
    ref continued_parts;
    while (ref line = lines.next()) {
        // Each line is tested on its own, before the join, so that a comment
        // line ends the continuation even when the joined text is no comment.
        bool continued;
        if (!continues(line.get(), continued)) return nullptr;
        if (continued) {
            if (!continued_parts && !(continued_parts = untracked_list())) return nullptr;
            ref part = steal(PyObject_GetItem(line.get(), all_but_last.get()));
            if (!part || PyList_Append(continued_parts.get(), part.get()) < 0) return nullptr;
            continue;
        }
        if (continued_parts) {
            if (PyList_Append(continued_parts.get(), line.get()) < 0) return nullptr;
            line = steal(PyUnicode_Join(names.empty, continued_parts.get()));
            if (!line) return nullptr;
            continued_parts.reset();
        }
        if (!clean_line(self, line.get(), cleaned.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (continued_parts) {
        ref line = steal(PyUnicode_Join(names.empty, continued_parts.get()));
        if (!line || !clean_line(self, line.get(), cleaned.get())) return nullptr;
    }

    // The list of lines is released before the join, as the result takes
    // their place.
    requirements.reset();
    ref text = steal(PyUnicode_Join(names.newline, cleaned.get()));
    if (!text) return nullptr;
    return PyTuple_Pack(2, text.get(), names.empty);
}

// ---------------------------------------------------------------------------
// The fast path, for an exact str: the same rules, read in the str's buffer.
// Lines, blanks and separators are found in place and the cleaned lines are
// written straight into the result; objects are created only for a
// std_modules test that cannot be made in place.

// A copy of std_modules, kept by the function object from one call to the
// next while it is an exact list of exact strs: its elements, held so that
// none can be freed and another take its address, and a set of their
// characters, so that a name is looked up without making a str. The copy
// is checked against the list before it is used (the same elements at the
// same places: one comparison of the list's item pointers) and made anew
// when they differ. Membership of an exact str among exact strs depends on
// nothing else, and comparing exact strs runs no Python code.
class std_modules_copy {
public:
    ~std_modules_copy() { release(); }

    // Whether the copy answers for `list` (an exact list), made anew when
    // needed; false when the list holds an element that is not an exact
    // str, or names that collide too much for the set: only the membership
    // test itself can answer for those.
    bool answers_for(PyObject* list) {
        std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(list));
        PyObject** items = count == 0 ? nullptr : &PyList_GET_ITEM(list, 0);
        if (valid_ && same_items(items, count)) return true;
        release();
        for (std::size_t i = 0; i < count; ++i) {
            if (!PyUnicode_CheckExact(items[i]) || !PyUnicode_IS_READY(items[i])) return false;
        }
        names_.reset(count);
        items_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            items_.push_back(borrow(items[i]));
            if (!names_.insert(items[i], nullptr)) {
                release();
                return false;
            }
        }
        valid_ = true;
        return true;
    }

    template <class Char>
    bool contains(str_view<Char> name) const {
        return names_.find(name.begin_pointer(), name.size()) != nullptr;
    }

    // The function object's copy, made with it.
    static PyObject* make_holder() { return make_kept_state<std_modules_copy>(capsule_name); }
    static std_modules_copy& of(function_object* self) {
        return kept_state<std_modules_copy>(self->constants, capsule_name);
    }

private:
    static constexpr const char* capsule_name = "quendify std_modules copy";

    // The elements are exact strs: releasing them runs no code.
    void release() {
        items_.clear();
        valid_ = false;
    }

    bool same_items(PyObject* const* items, std::size_t count) const {
        if (count != items_.size()) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (items[i] != items_[i].get()) return false;
        }
        return true;
    }

    traced_vector<ref> items_;
    string_set names_;
    bool valid_ = false;
};

// The std_modules test of one call, made for every line that reaches it
// as the generic path makes it: std_modules looked up, then membership.
// When every key of the module namespace is an exact str and std_modules
// is found there as an exact list of exact strs, no code of the caller can
// run from one line to the next, so neither the binding nor the list can
// change: the first lookup then answers for the whole call.
class std_modules_test {
public:
    explicit std_modules_test(function_object* self) : self_(self), copy_(std_modules_copy::of(self)) {
        quiet_ = self->globals != nullptr && PyDict_CheckExact(self->globals);
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (quiet_ && PyDict_Next(self->globals, &position, &key, &value)) quiet_ = PyUnicode_CheckExact(key);
    }

    // Whether the name is listed.
    template <class Char>
    bool listed(str_view<Char> name, bool& standard) {
        if (settled_) {
            standard = copy_.contains(name);
            return true;
        }
        ref std_modules = steal(lookup_global(self_, names.std_modules));
        if (!std_modules) return false;
        if (PyList_CheckExact(std_modules.get()) && copy_.answers_for(std_modules.get())) {
            settled_ = quiet_ && PyDict_GetItemWithError(self_->globals, names.std_modules) == std_modules.get();
            standard = copy_.contains(name);
            return true;
        }
        // Any other object makes the test itself, on a str of the name, and
        // whatever runs in its comparisons (an element's __eq__ may even
        // change the list) runs as it would.
        ref text = steal(new_str(name));
        return text && contains(std_modules.get(), text.get(), standard);
    }

private:
    function_object* self_;
    std_modules_copy& copy_;
    bool quiet_ = true;
    bool settled_ = false;
};

constexpr ascii_set kept_as_is_set{literal::comment_or_option};
constexpr ascii_set path_start_set{literal::path_starts};

// The stripped marker without the pip options that follow it, as
// without_options does: nothing when it starts with "-", else the text
// before its first " -" outside a quoted string, right-stripped.
template <class Char>
str_view<Char> marker_without_options(str_view<Char> marker) {
    if (marker.empty()) return marker;
    if (marker.front() == character<Char>(literal::dash)) return {marker.data, marker.start, marker.start};
    const Char single = character<Char>(literal::single_quote);
    const Char double_ = character<Char>(literal::double_quote);
    Char quote = 0;
    for (Py_ssize_t i = marker.start; i < marker.end; ++i) {
        Char ch = marker.data[i];
        if (quote != 0) {
            if (ch == quote) quote = 0;
        } else if (ch == single || ch == double_) {
            quote = ch;
        } else if (marker.from(i).starts_with(literal::space_dash)) {
            return marker.before(i).right_stripped();
        }
    }
    return marker;
}

// Splits the inline comment off a stripped line, as split_comment does:
// from the blanks before its first "#" that follows a blank, without
// trailing backslashes and the blanks among them. `req` is left with the
// requirement; the comment is empty when there is none.
template <class Char>
str_view<Char> split_comment_view(str_view<Char>& req) {
    const Char hash_sign = character<Char>(literal::hash);
    const Char backslash = character<Char>(literal::backslash);
    for (Py_ssize_t hash = req.find(hash_sign); hash < req.end; hash = req.after(hash).find(hash_sign)) {
        if (hash == req.start || !is_blank(req.data[hash - 1])) continue;
        str_view<Char> requirement = req.before(hash).right_stripped();
        str_view<Char> comment{req.data, requirement.end, req.end};
        while (comment.back() == backslash || is_blank(comment.back())) --comment.end;
        req = requirement;
        return comment;
    }
    return {req.data, req.end, req.end};
}

// The cleaned lines, written into the result as they are made.
template <class Char>
class cleaned_text {
public:
    explicit cleaned_text(str_writer& writer, bool ascii) : writer_(writer), ascii_(ascii) {}

    // Appends one cleaned line: `requirement`, `separator` and `marker`
    // when the marker is not empty, and `comment`. False on error.
    bool add(str_view<Char> requirement, std::string_view separator = {}, str_view<Char> marker = {},
             str_view<Char> comment = {}) {
        Py_ssize_t size =
            1 + requirement.size() + static_cast<Py_ssize_t>(separator.size()) + marker.size() + comment.size();
        if (!writer_.reserve(size)) return false;
        Char* out = writer_.position<Char>();
        if (!first_) *out++ = '\n';
        first_ = false;
        out = copy_view(out, requirement);
        if (!marker.empty()) {
            out = copy_ascii(out, separator);
            out = copy_view(out, marker);
        }
        out = copy_view(out, comment);
        writer_.advance_to(out);
        return true;
    }

private:
    Char* copy_view(Char* out, str_view<Char> view) {
        if (!ascii_) writer_.note_bits(char_bits(view.begin_pointer(), view.begin_pointer() + view.size()));
        return copy_chars(out, view.begin_pointer(), view.size());
    }


    str_writer& writer_;
    bool ascii_;
    bool first_ = true;
};

// The places the rules look for in a stripped line, found in one pass
// over it: its first ";" and, before that, whether "@" or "://" occur, and
// the first version operator and the first "[".
struct requirement_places {
    Py_ssize_t semicolon;
    Py_ssize_t version_operator;
    Py_ssize_t open_bracket;
    bool address;
};

// The characters find_places stops at.
constexpr char place_characters[] = {literal::semicolon[0], literal::at[0], literal::scheme_separator[0],
                                     literal::open_bracket[0]};
constexpr auto place_members = [] {
    std::array<char, std::size(place_characters) + literal::version_operators.size()> members{};
    std::size_t i = 0;
    for (char ch : place_characters) members[i++] = ch;
    for (char ch : literal::version_operators) members[i++] = ch;
    return members;
}();
constexpr ascii_set place_set{std::string_view{place_members.data(), place_members.size()}};

// `readable` is where the buffer that holds `req` ends: the last block
// may be read whole up to there, and the characters after the line left
// out of its mask.
template <scanner_level Level, class Char>
requirement_places find_places(str_view<Char> req, Py_ssize_t readable) {
    requirement_places places{req.end, req.end, req.end, false};
    for (Py_ssize_t block = req.start; block < req.end; block += 16) {
        Py_ssize_t count = req.end - block < 16 ? req.end - block : 16;
        std::uint32_t mask = members_among<Level>(req.data + block, readable - block < 16 ? count : 16, place_set);
        for (mask &= (std::uint32_t{1} << count) - 1; mask != 0; mask &= mask - 1) {
            Py_ssize_t i = block + __builtin_ctz(mask);
            Char ch = req.data[i];
            if (ch == character<Char>(literal::semicolon)) {
                places.semicolon = i;
                if (places.version_operator > i) places.version_operator = i;
                if (places.open_bracket > i) places.open_bracket = i;
                return places;
            }
            if (ch == character<Char>(literal::at)) {
                places.address = true;
            } else if (ch == character<Char>(literal::scheme_separator)) {
                places.address = places.address || req.from(i).starts_with(literal::scheme_separator);
            } else if (ch == character<Char>(literal::open_bracket)) {
                if (places.open_bracket == req.end) places.open_bracket = i;
            } else if (places.version_operator == req.end) {
                places.version_operator = i;
            }
        }
    }
    return places;
}

// The rules of clean_line on one (joined) line. False on error.
template <scanner_level Level, class Char>
bool clean_view(std_modules_test& std_modules, cleaned_text<Char>& cleaned, str_view<Char> line, Py_ssize_t readable) {
    str_view<Char> req = line.stripped();
    if (req.empty()) return true;
    if (kept_as_is_set.has(req.front())) return cleaned.add(req);

    str_view<Char> comment = split_comment_view(req);
    requirement_places places = find_places<Level>(req, readable);
    str_view<Char> head = req.before(places.semicolon);
    bool direct = places.address || (!head.empty() && path_start_set.has(head.front()));
    str_view<Char> requirement = direct ? head.stripped() : head.before(places.version_operator).right_stripped();
    if (requirement.empty()) return true;

    Py_ssize_t name_end = places.open_bracket < requirement.end ? places.open_bracket : requirement.end;
    bool standard;
    if (!std_modules.listed(requirement.before(name_end).first_word(), standard)) return false;
    if (standard) return true;

    str_view<Char> marker{req.data, req.end, req.end};
    if (places.semicolon < req.end) {
        marker = req.after(places.semicolon).stripped();
        if (!direct) marker = marker_without_options(marker);
    }
    // No blank after the ";" before a marker that starts with "#": it
    // would make the marker a comment.
    bool tight = !marker.empty() && marker.front() == character<Char>(literal::hash);
    std::string_view separator = direct ? (tight ? literal::space_semicolon : literal::spaced_semicolon)
                                        : (tight ? literal::semicolon : literal::semicolon_space);
    return cleaned.add(requirement, separator, marker, comment);
}

// A line that ends with a backslash goes on on the next line, unless it is
// a comment: decided on the line itself, before any join.
template <class Char>
bool view_continues(str_view<Char> line) {
    return !line.empty() && line.back() == character<Char>(literal::backslash) &&
           line.stripped().front() != character<Char>(literal::hash);
}

// The lines of the stripped text, continued lines joined as the generic
// path joins them: each continued line without its backslash, then the
// line that ends the run, gathered in one buffer kept for the call.
template <scanner_level Level, class Char>
bool clean_lines(std_modules_test& std_modules, cleaned_text<Char>& cleaned, str_view<Char> text, bool ascii) {
    line_splitter<Level, Char> lines(text.stripped(), ascii);
    traced_vector<Char> joined;
    bool joining = false;
    auto clean_joined = [&] {
        Py_ssize_t size = static_cast<Py_ssize_t>(joined.size());
        return clean_view<Level>(std_modules, cleaned, str_view<Char>{joined.data(), 0, size}, size);
    };
    str_view<Char> line;
    while (lines.next(line)) {
        bool continued = view_continues(line);
        if (!joining && !continued) {
            if (!clean_view<Level>(std_modules, cleaned, line, text.end)) return false;
            continue;
        }
        if (!joining) joined.clear();
        joining = true;
        joined.insert(joined.end(), line.begin_pointer(), line.begin_pointer() + line.size() - (continued ? 1 : 0));
        if (continued) continue;
        joining = false;
        if (!clean_joined()) return false;
    }
    return !joining || clean_joined();
}

PyObject* clean_requirements_fast(function_object* self, PyObject* value) {
    if (PyUnicode_READY(value) < 0) return nullptr;
    // A text of blanks has no line, hence no lookup and no result to write.
    bool blank = with_str_view(value, [](auto text) { return text.stripped().empty(); });
    if (blank) return PyTuple_Pack(2, names.empty, names.empty);
    try {
        str_writer writer;
        bool ascii = PyUnicode_IS_ASCII(value);
        bool cleaned = with_scanner_level([&](auto level) {
            return with_str_view(value, [&](auto text) {
                using Char = std::remove_cv_t<std::remove_pointer_t<decltype(text.data)>>;
                str_view<Char> stripped = text.stripped();
                // Most requirement files lose their versions, their hashes
                // and their comments' blanks: half the text is room enough
                // for most, and the result grows as it needs to.
                if (!writer.start(stripped.size() / 2, ascii ? 0x7f : PyUnicode_MAX_CHAR_VALUE(value))) return false;
                std_modules_test std_modules(self);
                cleaned_text<Char> lines(writer, ascii);
                return clean_lines<decltype(level)::value>(std_modules, lines, stripped, ascii);
            });
        });
        if (!cleaned) return nullptr;
        ref text = steal(writer.finish());
        if (!text) return nullptr;
        return PyTuple_Pack(2, text.get(), names.empty);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// ---------------------------------------------------------------------------
// The entry.

PyObject* quendify_python_requirements(function_object* self, PyObject* const* slots) {
    PyObject* value = slots[0];
    if (PyUnicode_CheckExact(value)) return clean_requirements_fast(self, value);
    return clean_requirements(self, value);
}

const parameter requirements_parameters[] = {
    {"value", "str"},
};

}  // namespace

const function_record requirements_record = {
    "quendify_python_requirements",
    requirements_parameters,
    1,
    "Quendify requirement.txt\n\n    Rules:\n        1. Removing version specification\n"
    "        2. Keeping good format\n    ",
    quendify_python_requirements,
    std_modules_copy::make_holder,
};

}  // namespace quendify

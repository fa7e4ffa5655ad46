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
#include "char_table.hpp"
#include "operations.hpp"
#include "str_view.hpp"
#include "traced_vector.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

namespace quendify {

namespace {

int starts_with(PyObject* text, PyObject* prefixes) {
    return truth(call_method(text, names.startswith, prefixes));
}

int contains(PyObject* text, PyObject* part) { return PySequence_Contains(text, part); }

// 1 when the part before the marker is a direct reference ("name @ url"),
// a URL or a local path, 0 when not, -1 on error. Such a requirement is
// kept whole: cutting at "=" or "~" there would cut into an address or a
// home directory.
int is_direct_reference(PyObject* head) {
    for (PyObject* part : {names.at, names.scheme_separator}) {
        int found = contains(head, part);
        if (found != 0) return found;
    }
    return starts_with(head, names.path_starts);
}

// The requirement cut before its first version-operator character.
ref without_version(PyObject* head) {
    Py_ssize_t cut = PyObject_Length(head);
    if (cut < 0) return {};
    Py_ssize_t operator_count = PyTuple_GET_SIZE(names.version_operators);
    for (Py_ssize_t i = 0; i < operator_count; ++i) {
        ref found_at = call_method(head, names.find, PyTuple_GET_ITEM(names.version_operators, i));
        if (!found_at) return {};
        Py_ssize_t position = PyLong_AsSsize_t(found_at.get());
        if (position == -1 && PyErr_Occurred()) return {};
        if (position >= 0 && position < cut) cut = position;
    }
    ref before_operator = steal(PySequence_GetSlice(head, 0, cut));
    if (!before_operator) return {};
    return call_method(before_operator.get(), names.rstrip);
}

// text.find(part, start) where the scans below need it: the place found,
// -1 when there is none, -2 on error. A place before `start`, which str's
// own find never gives, counts as none, so that a scan always moves on.
Py_ssize_t find_from(PyObject* text, PyObject* part, Py_ssize_t start) {
    ref from = steal(PyLong_FromSsize_t(start));
    if (!from) return -2;
    ref found_at = call_method(text, names.find, part, from.get());
    if (!found_at) return -2;
    Py_ssize_t position = PyLong_AsSsize_t(found_at.get());
    if (position == -1 && PyErr_Occurred()) return -2;
    return position < start ? -1 : position;
}

// The places of one part in a text, in order, for a scan that jumps
// forward: a place found before is reused while it still lies ahead, so
// that each part is looked for over the text once, whatever the jumps.
class next_place {
public:
    next_place(PyObject* text, PyObject* part) : text_(text), part_(part) {}

    // The first place at or after `position`: -1 when none, -2 on error.
    Py_ssize_t from(Py_ssize_t position) {
        if (!searched_ || (found_ >= 0 && found_ < position)) {
            found_ = find_from(text_, part_, position);
            searched_ = true;
        }
        return found_;
    }

private:
    PyObject* text_;
    PyObject* part_;
    Py_ssize_t found_ = -1;
    bool searched_ = false;
};

// Where the pip options after a marker start: its first " -" outside a
// quoted string ('...' or "...", an unclosed one running to the end), -1
// when there is none, -2 on error.
Py_ssize_t options_start(PyObject* marker) {
    next_place option(marker, names.space_dash);
    next_place single(marker, names.single_quote);
    next_place double_(marker, names.double_quote);
    for (Py_ssize_t position = 0;;) {
        Py_ssize_t dash = option.from(position);
        if (dash < 0) return dash;
        Py_ssize_t single_at = single.from(position);
        if (single_at == -2) return -2;
        Py_ssize_t double_at = double_.from(position);
        if (double_at == -2) return -2;
        Py_ssize_t quote = single_at < 0 ? double_at : double_at < 0 ? single_at : std::min(single_at, double_at);
        if (quote < 0 || dash < quote) return dash;
        PyObject* closing = quote == single_at ? names.single_quote : names.double_quote;
        Py_ssize_t closed = find_from(marker, closing, quote + 1);
        if (closed < 0) return closed;
        position = closed + 1;
    }
}

// A stripped marker without the pip options that follow it on the line
// (from its first blank-separated word that starts with "-", where pip
// itself starts reading options). They are the "--hash" values of the
// version just cut, and would make pip refuse the unpinned requirement.
ref without_options(ref marker) {
    int only_options = starts_with(marker.get(), names.dash);
    if (only_options < 0) return {};
    if (only_options) return borrow(names.empty);
    Py_ssize_t position = options_start(marker.get());
    if (position == -2) return {};
    if (position < 0) return marker;
    ref before_options = steal(PySequence_GetSlice(marker.get(), 0, position));
    if (!before_options) return {};
    return call_method(before_options.get(), names.rstrip);
}

// Where the inline comment of a stripped line starts: at its first "#"
// that follows a blank, as pip reads the format (after any other
// character, as in "repo.git#egg=pkg", a "#" is part of the requirement).
// -1 when there is none, -2 on error.
Py_ssize_t comment_start(PyObject* req) {
    for (Py_ssize_t position = 0;;) {
        Py_ssize_t hash = find_from(req, names.hash, position);
        if (hash < 0) return hash;
        if (hash > 0) {
            ref before = steal(PySequence_GetSlice(req, hash - 1, hash));
            if (!before) return -2;
            int blank = truth(call_method(before.get(), names.isspace));
            if (blank < 0) return -2;
            if (blank) return hash;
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
    Py_ssize_t hash = comment_start(req.get());
    if (hash == -2) return false;
    if (hash < 0) return true;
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

// 1 when the name is listed in the std_modules bound at this moment, 0
// when not, -1 on error. The name is looked up anew on every call, so a
// caller who rebinds or changes the list changes the next line's test.
int is_std_module(function_object* self, PyObject* name) {
    ref std_modules = steal(lookup_global(self, names.std_modules));
    if (!std_modules) return -1;
    return PySequence_Contains(std_modules.get(), name);
}

// Appends the cleaned form of one (joined) line to `cleaned`, or nothing
// when the line is dropped. False on error.
bool clean_line(function_object* self, PyObject* line, PyObject* cleaned) {
    ref req = call_method(line, names.strip);
    int non_empty = truth(req);
    if (non_empty <= 0) return non_empty == 0;

    int kept_as_is = starts_with(req.get(), names.comment_or_option);
    if (kept_as_is < 0) return false;
    if (kept_as_is) return PyList_Append(cleaned, req.get()) == 0;

    ref comment;
    if (!split_comment(req, comment)) return false;

    ref head, marker;
    ref marker_parts = adopted(call_method(req.get(), names.split, names.semicolon, names.one));
    if (!marker_parts) return false;
    if (unpack_up_to_two(marker_parts.get(), head, marker) < 0) return false;
    if (!head) head = borrow(names.empty);

    int direct = is_direct_reference(head.get());
    if (direct < 0) return false;
    ref requirement = direct ? call_method(head.get(), names.strip) : without_version(head.get());
    int has_requirement = truth(requirement);
    if (has_requirement <= 0) return has_requirement == 0;

    ref name = requirement_name(requirement.get());
    if (!name) return false;
    int standard = is_std_module(self, name.get());
    if (standard < 0) return false;
    if (standard) return true;

    // The requirement, maybe "; " (or " ; ") and the marker, maybe the
    // comment.
    PyObject* pieces[4] = {requirement.get()};
    Py_ssize_t piece_count = 1;
    ref stripped_marker;
    if (marker) {
        stripped_marker = call_method(marker.get(), names.strip);
        if (stripped_marker && !direct) stripped_marker = without_options(std::move(stripped_marker));
        int has_marker = truth(stripped_marker);
        if (has_marker < 0) return false;
        if (has_marker) {
            // No blank after the ";" before a marker that starts with "#":
            // it would make the marker a comment.
            int tight = starts_with(stripped_marker.get(), names.hash);
            if (tight < 0) return false;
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
// way), so the line after it stays a line of its own. 1 when `line`
// continues, 0 when not, -1 on error.
int continues(PyObject* line) {
    int ends_with_backslash = truth(call_method(line, names.endswith, names.backslash));
    if (ends_with_backslash <= 0) return ends_with_backslash;
    ref stripped = call_method(line, names.strip);
    if (!stripped) return -1;
    int comment = starts_with(stripped.get(), names.hash);
    if (comment < 0) return -1;
    return !comment;
}

// The generic path: every step is a method of the objects at hand.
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
        int continued = continues(line.get());
        if (continued < 0) return nullptr;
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
            continued_parts = ref();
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
    requirements = ref();
    ref text = steal(PyUnicode_Join(names.newline, cleaned.get()));
    if (!text) return nullptr;
    return PyTuple_Pack(2, text.get(), names.empty);
}

// ---------------------------------------------------------------------------
// The fast path, for an exact str: the same rules, read in the str's buffer.
// Lines, blanks and separators are found in place; objects are created only
// for the std_modules test when it cannot be made in place, for continued
// lines, and for the result.

// A copy of an exact list of exact strs, made for the std_modules test of
// a whole call: its elements, held so that none can be freed and another
// take its address, and a table of their characters, so that a name is
// compared with the few elements of its hash only, without creating a str.
// Before each use the copy is checked against the list as it is then (the
// same elements at the same places) or made anew: membership of an exact
// str among exact strs depends on nothing else, and comparing exact strs
// runs no Python code.
class std_modules_copy {
public:
    ~std_modules_copy() { release(); }

    // 1 when the name [start, end) of `source` equals an element of `list`
    // (an exact list), 0 when not, -1 when the list holds an element that
    // is not an exact str, or names that collide too much for the table
    // (the caller then makes the membership test).
    int lookup(PyObject* list, PyObject* source, Py_ssize_t start, Py_ssize_t end) {
        if (!matches(list) && !copy(list)) return -1;
        Py_ssize_t length = end - start;
        std::size_t found = index_.find(str_chars_hash(source, start, end), [&](std::size_t i) {
            PyObject* item = items_[i];
            return PyUnicode_GET_LENGTH(item) == length && same_characters(source, start, length, item);
        });
        return found != probe_index::none;
    }

private:
    bool matches(PyObject* list) const {
        std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(list));
        return valid_ && count == items_.size() &&
               (count == 0 || std::memcmp(&PyList_GET_ITEM(list, 0), items_.data(), count * sizeof(PyObject*)) == 0);
    }

    bool copy(PyObject* list) {
        release();
        std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(list));
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_READY(item)) return false;
        }
        index_.reset(count);
        items_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            items_.push_back(Py_NewRef(item));
            if (!index_.insert(str_chars_hash(item, 0, PyUnicode_GET_LENGTH(item)), i)) {
                release();
                return false;
            }
        }
        valid_ = true;
        return true;
    }

    void release() {
        for (PyObject* item : items_) Py_DECREF(item);
        items_.clear();
        valid_ = false;
    }

    traced_vector<PyObject*> items_;
    probe_index index_;
    bool valid_ = false;
};

// The std_modules test on the name [start, end) of `source`, after the same
// lookup as the generic path, for every line that reaches the test. Any
// object other than an exact list of exact strs gets the membership test
// itself, on a new str of the name, and whatever runs in its comparisons
// (elements' __eq__ may even change the list) runs as it would.
int listed_in_std_modules(function_object* self, std_modules_copy& known, PyObject* source, Py_ssize_t start,
                          Py_ssize_t end) {
    ref std_modules = steal(lookup_global(self, names.std_modules));
    if (!std_modules) return -1;
    if (PyList_CheckExact(std_modules.get())) {
        int listed = known.lookup(std_modules.get(), source, start, end);
        if (listed >= 0) return listed;
    }
    ref name = steal(PyUnicode_Substring(source, start, end));
    if (!name) return -1;
    return PySequence_Contains(std_modules.get(), name.get());
}

constexpr ascii_set version_operator_set("<>=!~(");

// One cleaned line as positions in the str that holds it: the requirement;
// when marker_start < marker_end, "; " (" ; " after a direct reference)
// and its marker; and when comment_start < comment_end, the comment with
// the blanks before it.
struct cleaned_piece {
    PyObject* source;
    Py_ssize_t requirement_start;
    Py_ssize_t requirement_end;
    Py_ssize_t marker_start;
    Py_ssize_t marker_end;
    bool spaced_marker;
    Py_ssize_t comment_start;
    Py_ssize_t comment_end;
};

// As clean_line writes it, before a marker that is there.
const char* marker_separator(const cleaned_piece& piece) {
    bool tight = PyUnicode_READ_CHAR(piece.source, piece.marker_start) == '#';
    if (piece.spaced_marker) return tight ? " ;" : " ; ";
    return tight ? ";" : "; ";
}

// The stripped marker without the pip options that follow it, as
// without_options does: nothing when it starts with "-", else the text
// before its first " -" outside a quoted string, right-stripped.
template <class Char>
str_view<Char> marker_without_options(str_view<Char> marker) {
    if (marker.empty()) return marker;
    if (marker.front() == '-') return {marker.data, marker.start, marker.start};
    Char quote = 0;
    for (Py_ssize_t i = marker.start; i + 1 < marker.end; ++i) {
        Char ch = marker.data[i];
        if (quote != 0) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == ' ' && marker.data[i + 1] == '-') {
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
    for (Py_ssize_t hash = req.find('#'); hash < req.end; hash = req.after(hash).find('#')) {
        if (hash == req.start || !is_blank(req.data[hash - 1])) continue;
        str_view<Char> requirement = req.before(hash).right_stripped();
        str_view<Char> comment{req.data, requirement.end, req.end};
        while (comment.back() == '\\' || is_blank(comment.back())) --comment.end;
        req = requirement;
        return comment;
    }
    return {req.data, req.end, req.end};
}

struct fast_state {
    function_object* self;
    std_modules_copy std_modules;
    traced_vector<cleaned_piece> cleaned;
    traced_vector<ref> joined_lines;  // continued lines, joined; pieces point into them
};

// The rules of clean_line on the view `line` of `source`. False on error.
template <class Char>
bool clean_view(fast_state& state, PyObject* source, str_view<Char> line) {
    str_view<Char> req = line.stripped();
    if (req.empty()) return true;
    if (req.front() == '#' || req.front() == '-') {
        state.cleaned.push_back({source, req.start, req.end, 0, 0, false, 0, 0});
        return true;
    }
    str_view<Char> comment = split_comment_view(req);

    Py_ssize_t semicolon = req.find(';');
    str_view<Char> head = req.before(semicolon);
    str_view<Char> requirement;
    bool kept_whole = head.contains('@') || head.contains("://") ||
                      (!head.empty() && (head.front() == '.' || head.front() == '/' || head.front() == '~'));
    if (kept_whole) {
        requirement = head.stripped();
    } else {
        requirement = head.before(head.find_any(version_operator_set)).right_stripped();
    }
    if (requirement.empty()) return true;

    str_view<Char> name = requirement.before(requirement.find('[')).first_word();
    int standard = listed_in_std_modules(state.self, state.std_modules, source, name.start, name.end);
    if (standard < 0) return false;
    if (standard) return true;

    str_view<Char> marker{req.data, 0, 0};
    if (semicolon < req.end) {
        marker = req.after(semicolon).stripped();
        if (!kept_whole) marker = marker_without_options(marker);
    }
    state.cleaned.push_back({source, requirement.start, requirement.end, marker.start, marker.end, kept_whole,
                             comment.start, comment.end});
    return true;
}

bool clean_object(fast_state& state, PyObject* line) {
    return with_str_view(line, [&](auto view) { return clean_view(state, line, view); });
}

template <class Char>
bool view_continues(str_view<Char> line) {
    return !line.empty() && line.back() == '\\' && line.stripped().front() != '#';
}

// The largest character of [start, end) of `source`; for an ASCII str,
// the largest ASCII character stands for it.
Py_UCS4 max_char(PyObject* source, Py_ssize_t start, Py_ssize_t end) {
    if (PyUnicode_IS_ASCII(source)) return 0x7f;
    return with_str_view(source, [&](auto view) {
        Py_UCS4 largest = 0;
        for (Py_ssize_t i = start; i < end; ++i) largest = std::max<Py_UCS4>(largest, view.data[i]);
        return largest;
    });
}

bool copy_characters(PyObject* text, Py_ssize_t& at, PyObject* source, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t count = end - start;
    if (count <= 0) return true;
    int kind = PyUnicode_KIND(text);
    if (PyUnicode_KIND(source) == kind) {
        std::memcpy(static_cast<char*>(PyUnicode_DATA(text)) + at * kind,
                    static_cast<const char*>(PyUnicode_DATA(source)) + start * kind, count * kind);
    } else if (PyUnicode_CopyCharacters(text, at, source, start, count) < 0) {
        return false;
    }
    at += count;
    return true;
}

void write_ascii(PyObject* text, Py_ssize_t& at, const char* ascii) {
    int kind = PyUnicode_KIND(text);
    void* data = PyUnicode_DATA(text);
    for (; *ascii != '\0'; ++ascii) PyUnicode_WRITE(kind, data, at++, static_cast<Py_UCS4>(*ascii));
}

// The cleaned lines joined by "\n", written straight into one new str of
// the exact size and the narrowest kind that holds them.
PyObject* join_pieces(const traced_vector<cleaned_piece>& cleaned) {
    if (cleaned.empty()) return Py_NewRef(names.empty);
    Py_ssize_t length = static_cast<Py_ssize_t>(cleaned.size()) - 1;
    Py_UCS4 largest = 0;
    for (const cleaned_piece& piece : cleaned) {
        length += piece.requirement_end - piece.requirement_start;
        largest = std::max(largest, max_char(piece.source, piece.requirement_start, piece.requirement_end));
        if (piece.marker_start < piece.marker_end) {
            length += static_cast<Py_ssize_t>(std::strlen(marker_separator(piece))) + piece.marker_end -
                      piece.marker_start;
            largest = std::max(largest, max_char(piece.source, piece.marker_start, piece.marker_end));
        }
        length += piece.comment_end - piece.comment_start;
        largest = std::max(largest, max_char(piece.source, piece.comment_start, piece.comment_end));
    }
    ref text = steal(PyUnicode_New(length, largest));
    if (!text) return nullptr;
    Py_ssize_t at = 0;
    for (const cleaned_piece& piece : cleaned) {
        if (&piece != &cleaned.front()) write_ascii(text.get(), at, "\n");
        if (!copy_characters(text.get(), at, piece.source, piece.requirement_start, piece.requirement_end)) {
            return nullptr;
        }
        if (piece.marker_start < piece.marker_end) {
            write_ascii(text.get(), at, marker_separator(piece));
            if (!copy_characters(text.get(), at, piece.source, piece.marker_start, piece.marker_end)) {
                return nullptr;
            }
        }
        if (!copy_characters(text.get(), at, piece.source, piece.comment_start, piece.comment_end)) return nullptr;
    }
    return text.release();
}

// A continued line and the lines it goes on on, as one new str: the lines
// of `chain` (a span of `value` from the first line's start to the last
// line's end), each without its backslash but the last, whose backslash
// goes only when the text ends with it. The lines are read again here, so
// that the chain costs its length, however many lines it has.
template <class Char>
ref joined_line(PyObject* value, str_view<Char> chain, bool ends_continued) {
    Py_ssize_t length = 0;
    Py_UCS4 largest = 0;
    // Every line but the last ends with its backslash. (The last may be
    // empty, and then no line of the span ends where the span does.)
    auto each_part = [&](auto&& action) {
        line_splitter<Char> lines(chain);
        str_view<Char> part;
        while (lines.next(part)) {
            if (part.end != chain.end || ends_continued) --part.end;
            if (!action(part)) return false;
        }
        return true;
    };
    each_part([&](str_view<Char> part) {
        length += part.end - part.start;
        largest = std::max(largest, max_char(value, part.start, part.end));
        return true;
    });
    ref joined = steal(PyUnicode_New(length, largest));
    if (!joined) return {};
    Py_ssize_t at = 0;
    if (!each_part([&](str_view<Char> part) { return copy_characters(joined.get(), at, value, part.start, part.end); })) {
        return {};
    }
    return joined;
}

// The lines of the stripped text, with continued lines joined as the
// generic path joins them. Whether a line continues is decided on the line
// itself, before the join.
template <class Char>
bool clean_lines(fast_state& state, PyObject* value, str_view<Char> text) {
    line_splitter<Char> lines(text.stripped());
    Py_ssize_t chain_start = -1;  // where the continued line so far starts
    str_view<Char> line;
    auto clean_chain = [&](Py_ssize_t chain_end, bool ends_continued) {
        ref joined = joined_line(value, str_view<Char>{text.data, chain_start, chain_end}, ends_continued);
        chain_start = -1;
        if (!joined || !clean_object(state, joined.get())) return false;
        state.joined_lines.push_back(std::move(joined));
        return true;
    };
    Py_ssize_t last_end = 0;
    while (lines.next(line)) {
        last_end = line.end;
        bool continued = view_continues(line);
        if (continued) {
            if (chain_start < 0) chain_start = line.start;
            continue;
        }
        if (chain_start < 0) {
            if (!clean_view(state, value, line)) return false;
            continue;
        }
        if (!clean_chain(line.end, false)) return false;
    }
    return chain_start < 0 || clean_chain(last_end, true);
}

PyObject* clean_requirements_fast(function_object* self, PyObject* value) {
    if (PyUnicode_READY(value) < 0) return nullptr;
    // A text of blanks has no line, hence no lookup and no piece.
    bool blank = with_str_view(value, [](auto text) { return text.stripped().empty(); });
    if (blank) return PyTuple_Pack(2, names.empty, names.empty);
    fast_state state{self, {}, {}, {}};
    try {
        bool cleaned = with_str_view(value, [&](auto text) { return clean_lines(state, value, text); });
        if (!cleaned) return nullptr;
        ref text = steal(join_pieces(state.cleaned));
        if (!text) return nullptr;
        return PyTuple_Pack(2, text.get(), names.empty);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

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
    nullptr,
};

}  // namespace quendify

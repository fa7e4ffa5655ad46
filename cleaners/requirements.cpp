// quendify_python_requirements: cleans the text of a requirement file.
//
// The text is trimmed and split into lines; a line ending with a backslash
// is joined to the next, as pip reads the format (comments excepted). Then
// each line is cleaned:
//   - blank lines are dropped;
//   - comments ("#...") and pip options ("-r ...", "--hash=...") are kept
//     as they are;
//   - an environment marker is split off at the first ";";
//   - a direct reference, URL or local path is kept as it stands; any
//     other requirement is cut before its first version operator;
//   - a requirement whose name is in std_modules is dropped;
//   - the marker, when there is one, is put back after "; " (" ; " after
//     a direct reference, whose address would otherwise run into it);
//     pip options after the marker of a cut requirement ("--hash=...")
//     go with its version.
// The result is the status pair ("\n"-joined lines, "").
#include "../module/function_record.hpp"
#include "../module/names.hpp"
#include "operations.hpp"

#include <initializer_list>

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

// A stripped marker without the pip options that follow it on the line
// (from its first blank-separated word that starts with "-", where pip
// itself starts reading options). They are the "--hash" values of the
// version just cut, and would make pip refuse the unpinned requirement.
ref without_options(ref marker) {
    int only_options = starts_with(marker.get(), names.dash);
    if (only_options < 0) return {};
    if (only_options) return borrow(names.empty);
    ref found_at = call_method(marker.get(), names.find, names.space_dash);
    if (!found_at) return {};
    Py_ssize_t position = PyLong_AsSsize_t(found_at.get());
    if (position == -1 && PyErr_Occurred()) return {};
    if (position < 0) return marker;
    ref before_options = steal(PySequence_GetSlice(marker.get(), 0, position));
    if (!before_options) return {};
    return call_method(before_options.get(), names.rstrip);
}

// The project name of a requirement: the text before its first "[" or
// blank.
ref requirement_name(PyObject* requirement) {
    ref before_extras_parts = call_method(requirement, names.split, names.open_bracket, names.one);
    if (!before_extras_parts) return {};
    ref before_extras = steal(PyObject_GetItem(before_extras_parts.get(), names.zero));
    if (!before_extras) return {};
    ref words = call_method(before_extras.get(), names.split);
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

    ref head, marker;
    ref marker_parts = call_method(req.get(), names.split, names.semicolon, names.one);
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

    if (marker) {
        ref stripped_marker = call_method(marker.get(), names.strip);
        if (stripped_marker && !direct) stripped_marker = without_options(std::move(stripped_marker));
        int has_marker = truth(stripped_marker);
        if (has_marker < 0) return false;
        if (has_marker) {
            PyObject* separator = direct ? names.spaced_semicolon : names.semicolon_space;
            ref pieces = steal(PyTuple_Pack(3, requirement.get(), separator, stripped_marker.get()));
            if (!pieces) return false;
            requirement = steal(PyUnicode_Join(names.empty, pieces.get()));
            if (!requirement) return false;
        }
    }
    return PyList_Append(cleaned, requirement.get()) == 0;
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

PyObject* quendify_python_requirements(function_object* self, PyObject* const* slots) {
    PyObject* value = slots[0];
    ref stripped = call_method(value, names.strip);
    if (!stripped) return nullptr;
    ref requirements = call_method(stripped.get(), names.splitlines);
    if (!requirements) return nullptr;

    ref cleaned = steal(PyList_New(0));
    if (!cleaned) return nullptr;
    ref all_but_last = steal(PySlice_New(nullptr, names.minus_one, nullptr));
    if (!all_but_last) return nullptr;
    ref iterator = steal(PyObject_GetIter(requirements.get()));
    if (!iterator) return nullptr;
    ref pending;  // a continued line without its backslash
    while (ref line = steal(PyIter_Next(iterator.get()))) {
        // Each line is tested on its own, before the join, so that a comment
        // line ends the continuation even when the joined text is no comment.
        int continued = continues(line.get());
        if (continued < 0) return nullptr;
        if (pending) {
            line = steal(PyNumber_Add(pending.get(), line.get()));
            if (!line) return nullptr;
            pending = ref();
        }
        if (continued) {
            pending = steal(PyObject_GetItem(line.get(), all_but_last.get()));
            if (!pending) return nullptr;
            continue;
        }
        if (!clean_line(self, line.get(), cleaned.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (pending && !clean_line(self, pending.get(), cleaned.get())) return nullptr;

    // The list of lines is released before the join, as the result takes
    // their place.
    requirements = ref();
    ref text = steal(PyUnicode_Join(names.newline, cleaned.get()));
    if (!text) return nullptr;
    return PyTuple_Pack(2, text.get(), names.empty);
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

// Str and int constants the cleaners use as method names and arguments.
//
// Each text is written once, below: the generic paths use it as a str
// object (`names.from`), the fast paths as characters (`literal::from`), so
// that both follow the same rule. The objects are created once per
// process, when the module is first initialised, and live as long as the
// process: the cleaners use them on every call and never have to create or
// release them.
#pragma once

#include <Python.h>

#include <string_view>

namespace quendify {

#define QUENDIFY_STR_NAMES(X)           \
    X(splitlines, "splitlines")         \
    X(startswith, "startswith")         \
    X(endswith, "endswith")             \
    X(split, "split")                   \
    X(strip, "strip")                   \
    X(rstrip, "rstrip")                 \
    X(replace, "replace")               \
    X(lower, "lower")                   \
    X(find, "find")                     \
    X(std_modules, "std_modules")       \
    X(from, "from")                     \
    X(from_space, "from ")              \
    X(import, "import")                 \
    X(space_import_space, " import ")   \
    X(comma, ",")                       \
    X(comma_space, ", ")                \
    X(newline, "\n")                    \
    X(empty, "")                        \
    X(dot, ".")                         \
    X(py, "py")                         \
    X(main, "main")                     \
    X(underscore, "_")                  \
    X(hash, "#")                        \
    X(dash, "-")                        \
    X(backslash, "\\")                  \
    X(semicolon, ";")                   \
    X(semicolon_space, "; ")            \
    X(spaced_semicolon, " ; ")          \
    X(space_semicolon, " ;")            \
    X(space_dash, " -")                 \
    X(single_quote, "'")                \
    X(double_quote, "\"")               \
    X(isspace, "isspace")               \
    X(at, "@")                          \
    X(scheme_separator, "://")          \
    X(open_bracket, "[")                \
    X(dunder_builtins, "__builtins__")  \
    X(dunder_name, "__name__")          \
    X(dunder_module, "__module__")      \
    X(dunder_signature, "__signature__") \
    X(return_key, "return")

// Sets of one-character texts, as tuples ready to hand to startswith (and
// to walk for find), and as the characters themselves.
#define QUENDIFY_CHARACTER_SETS(X)           \
    X(comment_or_option, "#-")               \
    X(path_starts, "./~")                    \
    X(version_operators, "<>=!~(")

namespace literal {
#define QUENDIFY_LITERAL(field, text) inline constexpr std::string_view field{text};
QUENDIFY_STR_NAMES(QUENDIFY_LITERAL)
QUENDIFY_CHARACTER_SETS(QUENDIFY_LITERAL)
#undef QUENDIFY_LITERAL
}  // namespace literal

struct constant_names {
#define QUENDIFY_DECLARE(field, text) PyObject* field;
    QUENDIFY_STR_NAMES(QUENDIFY_DECLARE)
#undef QUENDIFY_DECLARE
    PyObject* zero;
    PyObject* one;
    PyObject* minus_one;
    PyObject* minus_two;
#define QUENDIFY_DECLARE(field, text) PyObject* field;
    QUENDIFY_CHARACTER_SETS(QUENDIFY_DECLARE)
#undef QUENDIFY_DECLARE
    // Every character str.strip() removes, and the backslash: what an
    // inline comment put back after a requirement must not end with.
    PyObject* blanks_and_backslash;
};

extern constant_names names;

// Creates the constants on the first call; later calls do nothing.
bool init_names();

}  // namespace quendify

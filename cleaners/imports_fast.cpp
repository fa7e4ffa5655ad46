// The import rewriter's fast path, for an exact str `code`.
//
// Nothing that the generic path does to an exact str can be observed: its
// splitlines, startswith, split and strip run no code of the caller. What
// can be observed is only what happens to the other arguments: building
// class_dict from `module_list`, the membership tests in class_dict when a
// key is not an exact str, and the formatting of `package_name` and of the
// module names. The fast path builds class_dict with the generic code (or a
// set that answers for it, class_lookup.hpp) and does the rest in the
// generic order, line by line, name by name, while it copies the text into
// the result: the scanner finds the few places where the result differs
// from the text (a line that starts with "from", a boundary other than
// "\n"), and the text between them is copied as it is read.
#include "imports_rules.hpp"

#include "../module/names.hpp"
#include "class_lookup.hpp"
#include "from_line.hpp"
#include "line_scanner.hpp"
#include "string_set.hpp"
#include "str_view.hpp"
#include "str_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

namespace quendify {

namespace {

// Characters the scanner reads for one mask: one bit a character.
constexpr Py_ssize_t scan_block = 64;
// Blocks the result makes room for at once when it runs short while the
// scan copies: enough that the check is rare, few enough that the room
// is taken from the text's own size in the end.
constexpr Py_ssize_t blocks_per_reserve = 64;

// The result starts with room for the text and a little more, as most
// rewritten lines grow, but not much more: a large block is taken from
// memory the C library already holds only when what it has free suffices,
// and a request well above the text's own size would more often be mapped
// afresh. A thirty-second of the text, and at most 16,384 characters.
constexpr Py_ssize_t initial_extra_share = 32;
constexpr Py_ssize_t initial_extra_limit = Py_ssize_t{1} << 14;

// When the result outgrows that, it grows to what the pass so far
// promises for the whole text: once at least a sixteenth of the text is
// read (less says little of the rest), the result written per character
// read, and a sixteenth more (so that the promise is not just missed), at
// most four times what it has (a rewrite that goes on as it started).
constexpr double promise_after_share = 16;
constexpr double promise_margin = 17.0 / 16.0;
constexpr double promise_limit = 4;

// The pass over the text: its state, which outlives a change of the
// result's width (the pass then goes on where it stopped).
template <class Char>
struct imports_pass {
    const Char* text;
    const Char* end;
    const Char* position;  // the next character to copy
    str_writer writer;
    class_lookup& lookup;
    PyObject* package_name;
    from_line<Char> line;
    bool line_pending = false;  // planned, to be written once the result is wide enough
    bool edited = false;        // the result is more than the text without its last boundary
};

enum class pass_step { go_on, widen, failed };

// The pass, writing a result of characters `Out` from a text of
// characters `In` (Ascii: one that holds no character above 0x7f).
template <scanner_level Level, bool Ascii, class In, class Out>
class imports_writer {
public:
    explicit imports_writer(imports_pass<In>& pass) : pass_(pass) {}
    // Copies and rewrites up to the end of the text, or until the result
    // must widen (for the formatted values of a from-line) or fails.
    pass_step run() {
        if (pass_.line_pending && !write_line()) return pass_step::failed;
        while (pass_.position < pass_.end) {
            const In* event = copy_to_event();
            if (event == nullptr) return pass_step::failed;
            if (event == pass_.end) break;
            pass_step step = at_event(event);
            if (step != pass_step::go_on) return step;
        }
        return pass_step::go_on;
    }

    // The first place of the text from `position` on where the result
    // differs from it: a line that starts with 'f' right after a "\n"
    // (position 0 aside, which has no character before it) or a boundary
    // other than "\n". Copies the text before it; returns the place, the
    // end when there is none, or nullptr on error.
    const In* copy_to_event() {
        const In* p = pass_.position;
        if (p == pass_.text) {
            if (*p == first || is_other_break(*p)) return p;
            if (!copy_run(p, p + 1)) return nullptr;
            p = pass_.position;
        }
        for (;;) {
            std::uint64_t mask;
            if constexpr (std::is_same_v<In, Out>) {
                // Blocks of 64 are copied as the scan reads them, as many
                // as the result has room for.
                Py_ssize_t blocks = pass_.writer.room() / scan_block;
                if (blocks == 0 && pass_.end - p >= scan_block) {
                    constexpr Py_ssize_t ahead = scan_block * blocks_per_reserve;
                    if (!reserve(ahead, pass_.end - p > ahead ? p + ahead : pass_.end)) return nullptr;
                    continue;
                }
                const In* limit = (pass_.end - p) / scan_block > blocks ? p + scan_block * blocks : pass_.end;
                Out* out = pass_.writer.template position<Out>();
                Py_UCS4 bits = 0;
                mask = copy_to_events<Level, scan_for::rewrites, Ascii>(p, limit, out, first, bits);
                pass_.writer.note_bits(bits);
                pass_.writer.advance_to(out);
                pass_.position = p;
                if (mask == 0 && pass_.end - p >= scan_block) continue;
                if (mask != 0) {
                    // The block with the event is in the result already:
                    // take what comes before the event.
                    const In* event = p + __builtin_ctzll(mask);
                    if constexpr (!Ascii) pass_.writer.note_bits(char_bits(p, event));
                    pass_.writer.advance_to(out + (event - p));
                    pass_.position = event;
                    return event;
                }
            } else {
                mask = find_events<Level, scan_for::rewrites, Ascii>(p, pass_.end, first);
                if (!copy_run(pass_.position, p)) return nullptr;
                if (mask != 0) {
                    const In* event = p + __builtin_ctzll(mask);
                    return copy_run(p, event) ? event : nullptr;
                }
            }
            // Fewer than 64 characters are left: one by one.
            mask = events_one_by_one<scan_for::rewrites>(p, pass_.end - p, first);
            const In* event = mask != 0 ? p + __builtin_ctzll(mask) : pass_.end;
            return copy_run(p, event) ? event : nullptr;
        }
    }

private:
    static constexpr In first = character<In>(literal::from);

    static bool is_other_break(In ch) { return ch != '\n' && is_line_break(ch); }

    // Makes room for `count` more characters, written for the text up to
    // `read_to`, growing to what the pass promises (promise_after_share),
    // so that a text whose rewrites make it much longer grows once or
    // twice, not at every step.
    bool reserve(Py_ssize_t count, const In* read_to) {
        str_writer& writer = pass_.writer;
        if (count > writer.room()) {
            double read = static_cast<double>(read_to - pass_.text);
            double length = static_cast<double>(pass_.end - pass_.text);
            double expected = 0;
            if (read > 0 && read * promise_after_share >= length) {
                double has = static_cast<double>(writer.size() + writer.room());
                expected = (static_cast<double>(writer.size()) + count) * (length / read) * promise_margin;
                if (expected > promise_limit * has) expected = promise_limit * has;
            }
            writer.expect(expected < static_cast<double>(PY_SSIZE_T_MAX / 2) ? static_cast<Py_ssize_t>(expected) : 0);
        }
        return writer.reserve(count);
    }

    // Copies text[from, to) as it is; false on error.
    bool copy_run(const In* from, const In* to) {
        if (!reserve(to - from, to)) return false;
        if constexpr (!Ascii) pass_.writer.note_bits(char_bits(from, to));
        pass_.writer.advance_to(copy_chars(pass_.writer.template position<Out>(), from, to - from));
        pass_.position = to;
        return true;
    }

    // At a place copy_to_event found.
    pass_step at_event(const In* event) {
        if (*event == first) return at_line_start(event);
        const In* next = skip_line_break(event, pass_.end);
        pass_.position = next;
        // The boundary that ends the text is left out, as the join leaves
        // out the empty line after it.
        if (next == pass_.end) return pass_step::go_on;
        if (!reserve(1, next)) return pass_step::failed;
        Out* out = pass_.writer.template position<Out>();
        *out = '\n';
        pass_.writer.advance_to(out + 1);
        pass_.edited = true;
        // After "\r\n" the scan sees the next line's start by its "\n".
        if (next[-1] != '\n' && *next == first) return at_line_start(next);
        return pass_step::go_on;
    }

    // At the start of a line that begins with 'f'.
    pass_step at_line_start(const In* start) {
        for (;;) {
            if constexpr (quick_lines) {
                const In* next = nullptr;
                quick_step step = quick_line(start, next);
                if (step == quick_step::failed) return pass_step::failed;
                if (step == quick_step::done) {
                    if (next == nullptr) return pass_step::go_on;
                    start = next;
                    continue;
                }
            }
            // The unchanged lines of the run before this one are copied
            // now, before anything else is written.
            if (pass_.position != start && !copy_run(pass_.position, start)) return pass_step::failed;
            str_view<In> rest{pass_.text, start - pass_.text, pass_.end - pass_.text};
            if (!rest.starts_with(literal::from)) return copy_run(start, start + 1) ? pass_step::go_on : pass_step::failed;
            const In* line_end = find_line_end(start + length_of(literal::from));
            str_view<In> line{pass_.text, start - pass_.text, line_end - pass_.text};
            // From-lines come in runs: the next one is taken here, without
            // a scan that would only find it, and the "\n" between them is
            // written with this one.
            bool run_goes_on = pass_.end - line_end >= 2 && line_end[0] == '\n' && line_end[1] == first;
            bool rewritten;
            if (!plan_from_line<Level, Ascii>(pass_.line, pass_.lookup, pass_.package_name, line,
                                              pass_.end - pass_.text, rewritten)) {
                return pass_step::failed;
            }
            if (!rewritten) {
                if (!copy_run(start, line_end + run_goes_on)) return pass_step::failed;
            } else {
                pass_.line_pending = true;
                if (pass_.line.bits > pass_.writer.max_char()) return pass_step::widen;
                if (!write_line(run_goes_on)) return pass_step::failed;
            }
            if (!run_goes_on) return pass_step::go_on;
            start = line_end + 1;
        }
    }

    // One-byte ASCII text written at its own width, where the set of class
    // names answers: a from-line within two blocks of 64 characters is cut
    // from the blocks' marks, and when every name it imports is listed, or
    // none is, it is written at once, with no plan kept.
    static constexpr bool quick_lines = Ascii && sizeof(In) == 1 && std::is_same_v<In, Out>;
    static constexpr int quick_block = 64;
    // No more parts than characters: a line of commas has one more than
    // its commas, and "from" and " import " come before them.
    static constexpr int quick_parts = 2 * quick_block;

    enum class quick_step { done, not_taken, failed };

    // The from-line at `start`, done at once where it can be (done; `next`
    // is the start of the from-line that follows it, or nullptr), else
    // left to the plan (not_taken), with nothing written (the lookup may
    // have given the lines of its listed names, which it gives the plan
    // again, with the same characters). A line that stays as it is,
    // followed by another from-line, is not copied yet: a run of such lines
    // is copied at once, from `position`, when something else is to be
    // written after it.
    // It and its cut are inlined into the loop over the run's lines: as
    // calls, with their prologues and what they load again on entry, they
    // cost about a tenth of a line's instructions.
    [[gnu::always_inline]] quick_step quick_line(const In* start, const In*& next) {
        if (!pass_.lookup.by_set() || pass_.end - start < quick_block) return quick_step::not_taken;
        static_assert(literal::from.size() == 4);
        constexpr auto from_word = static_cast<std::uint32_t>(word_of_ascii(literal::from));
        std::uint32_t head;
        std::memcpy(&head, start, 4);
        if (head != from_word) return quick_step::not_taken;
        // The line ends at its first character up to " " that is not " ":
        // taken here when that is a "\n" or a "\r" (else the line holds
        // another blank or control, which the plan reads). Most lines end
        // in the first block; a line of many names in the second.
        line_marks first_block = mark_line<Level>(start);
        std::uint64_t ends = first_block.low & ~first_block.spaces;
        if (ends != 0) return quick_cut<std::uint64_t>(start, __builtin_ctzll(ends), first_block.spaces, first_block.commas, next);
        if (pass_.end - start < 2 * quick_block) return quick_step::not_taken;
        line_marks second_block = mark_line<Level>(start + quick_block);
        ends = second_block.low & ~second_block.spaces;
        if (ends == 0) return quick_step::not_taken;
        using wide_mask = unsigned __int128;
        return quick_cut<wide_mask>(start, quick_block + __builtin_ctzll(ends),
                                    first_block.spaces | wide_mask{second_block.spaces} << quick_block,
                                    first_block.commas | wide_mask{second_block.commas} << quick_block, next);
    }

    // The bits of a mask of one or two blocks.
    static int lowest_bit(std::uint64_t mask) { return __builtin_ctzll(mask); }
    static int lowest_bit(unsigned __int128 mask) {
        auto low = static_cast<std::uint64_t>(mask);
        return low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<std::uint64_t>(mask >> 64));
    }
    // The mask's first block, and its second (none for a mask of one).
    static std::uint64_t low_word(std::uint64_t mask) { return mask; }
    static std::uint64_t high_word(std::uint64_t) { return 0; }
    static std::uint64_t low_word(unsigned __int128 mask) { return static_cast<std::uint64_t>(mask); }
    static std::uint64_t high_word(unsigned __int128 mask) { return static_cast<std::uint64_t>(mask >> 64); }

    // The line from `start` to its boundary at `line_end`, whose spaces
    // and commas are the bits of the masks.
    template <class Mask>
    [[gnu::always_inline]] quick_step quick_cut(const In* start, int line_end, Mask spaces, Mask commas, const In*& next) {
        const In* after = start + line_end;
        if (*after != '\n' && *after != '\r') return quick_step::not_taken;
        // The first " import " after "from" within the line, the one the
        // split takes, found by its two blanks; a line without one is split
        // at a bare "import", which the plan does.
        static_assert(literal::space_import_space.size() == 8);
        constexpr std::uint64_t spaced_import = word_of_ascii(literal::space_import_space);
        Mask candidates = spaces & spaces >> 7 & ~Mask{0} << 4;
        candidates &= line_end >= 8 ? (Mask{1} << (line_end - 7)) - 1 : 0;
        int object = -1;
        for (; candidates != 0; candidates &= candidates - 1) {
            int at = lowest_bit(candidates);
            std::uint64_t word;
            std::memcpy(&word, start + at, 8);
            if (word == spaced_import) {
                object = at + 8;
                break;
            }
        }
        if (object < 0) return quick_step::not_taken;
        // The parts between the commas after " import ", stripped of their
        // blanks: the line has no blank but " " before its end, and a part
        // most often has one before it and none after, so its ends are
        // found by stepping over spaces.
        str_view<In> parts[quick_parts];
        int count = 0;
        int from = object;
        auto cut = [&](int to) {
            int first = from;
            int last = to;
            while (first < last && start[first] == ' ') ++first;
            while (last > first && start[last - 1] == ' ') --last;
            parts[count++] = str_view<In>{start, first, last};
            from = to + 1;
        };
        commas &= ((Mask{1} << line_end) - 1) & ~Mask{0} << object;
        for (std::uint64_t word = low_word(commas); word != 0; word &= word - 1) cut(__builtin_ctzll(word));
        for (std::uint64_t word = high_word(commas); word != 0; word &= word - 1) cut(64 + __builtin_ctzll(word));
        cut(line_end);
        class_lookup& lookup = pass_.lookup;
        rewritten_name lines[quick_parts];
        int listed = 0;
        bool unlisted = false;
        Py_ssize_t size = 0;
        Py_UCS4 bits = 0;
        auto take = [&](std::size_t found, str_view<In> name) {
            if (found == string_set::none) {
                unlisted |= !name.empty();
                return;
            }
            lines[listed] = lookup.line_of(found);
            size = add_sizes(size, lines[listed].length);
            bits |= lines[listed].bits;
            ++listed;
        };
        const int batch = lookup.batch_size();
        if (batch == 1) {
            // A set that stays in the caches: each name looked up and its
            // line taken in one step.
            for (int i = 0; i < count; ++i) take(lookup.find_one(parts[i]), parts[i]);
        } else {
            std::size_t found[quick_parts];
            for (int i = 0; i < count; i += batch) lookup.find_in_set(parts + i, std::min(batch, count - i), found + i);
            for (int i = 0; i < count; ++i) take(found[i], parts[i]);
        }
        // A line that keeps unlisted names beside listed ones has them in a
        // line of its own: the plan writes that (the lines of its listed
        // names, taken here, are taken again by the plan, which then finds
        // them prepared: the same characters).
        if (unlisted && listed > 0) return quick_step::not_taken;
        bool run_goes_on = pass_.end - after >= 2 && after[0] == '\n' && after[1] == first;
        next = run_goes_on ? after + 1 : nullptr;
        if (listed == 0) {
            if (run_goes_on) return quick_step::done;
            return copy_run(pass_.position, after) ? quick_step::done : quick_step::failed;
        }
        size = add_sizes(size, listed - 1 + run_goes_on);
        // The set gives no line wider than the result it starts (the plan
        // would widen it; the lines of the lookup stay as they are).
        if (bits > pass_.writer.max_char()) return quick_step::not_taken;
        if (pass_.position != start && !copy_run(pass_.position, start)) return quick_step::failed;
        if (!reserve(size, after)) return quick_step::failed;
        Out* out = pass_.writer.template position<Out>();
        for (int j = 0; j < listed; ++j) {
            if (j > 0) *out++ = '\n';
            if (lines[j].pieces != string_set::none) {
                out = lookup.write_pieces(out, lines[j].pieces);
            } else {
                out = copy_prepared(out, lookup.store() + lines[j].offset, lines[j].length);
            }
        }
        if (run_goes_on) *out++ = '\n';
        pass_.writer.note_bits(bits);
        pass_.writer.advance_to(out);
        pass_.position = after + run_goes_on;
        pass_.edited = true;
        return quick_step::done;
    }

    const In* find_line_end(const In* p) {
        std::uint64_t mask = find_events<Level, scan_for::line_breaks, Ascii>(p, pass_.end, In{0});
        if (mask != 0) return p + __builtin_ctzll(mask);
        while (p < pass_.end && !is_line_break(*p)) ++p;
        return p;
    }

    // Writes the planned line, and the "\n" after it when `and_newline`.
    bool write_line(bool and_newline = false) {
        const from_line<In>& line = pass_.line;
        if (!reserve(line.size + 1, line.line.data + line.line.end)) return false;
        Py_UCS4 bits = 0;
        Out* out = write_from_line<Ascii>(line, pass_.lookup, pass_.writer.template position<Out>(), bits);
        if (and_newline) *out++ = '\n';
        pass_.writer.note_bits(bits);
        pass_.writer.advance_to(out);
        pass_.position = line.line.data + line.line.end + and_newline;
        pass_.line_pending = false;
        pass_.edited = true;
        return true;
    }

    imports_pass<In>& pass_;
};

// The result made from the written text, as the generic join makes it.
template <class Char>
PyObject* finish_result(imports_pass<Char>& pass, PyObject* code) {
    Py_ssize_t length = pass.end - pass.text;
    str_writer& result = pass.writer;
    // The "\n" that ends the text was copied with the last line; the join
    // leaves it out (any other last boundary was never written).
    if (pass.end[-1] == '\n' && !(length > 1 && pass.end[-2] == '\r')) result.truncate(result.size() - 1);
    // A single line is handed back by the join itself: the text, when it
    // has no boundary at all, and the interpreter's shared str of a line of
    // one character.
    if (!pass.edited && result.size() == length) {
        if (str_view<Char>{pass.text, 0, length}.find(Py_UCS4{'\n'}) == length) return Py_NewRef(code);
    }
    if (result.size() == 1 && result.char_at(0) != '\n') {
        return PyUnicode_FromOrdinal(static_cast<int>(result.char_at(0)));
    }
    return result.finish();
}

// The pass over a text of characters `In`, the result written at the
// lookup's width and widened when a line needs more.
template <scanner_level Level, bool Ascii, class In>
PyObject* rewrite_buffer(PyObject* package_name, PyObject* code, class_lookup& lookup) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(code);
    const In* text = static_cast<const In*>(PyUnicode_DATA(code));
    imports_pass<In> pass{text, text + length, text, {}, lookup, package_name, {}};
    Py_ssize_t capacity = add_sizes(length, std::min(length / initial_extra_share, initial_extra_limit));
    if (!pass.writer.start(capacity, lookup.result_max_char())) return nullptr;
    for (;;) {
        pass_step step = with_kind(pass.writer.kind(), [&](auto type) {
            using Out = typename decltype(type)::type;
            // The result is never narrower than the text while it is
            // written.
            if constexpr (sizeof(Out) < sizeof(In)) {
                return pass_step::failed;
            } else {
                return imports_writer<Level, Ascii, In, Out>(pass).run();
            }
        });
        if (step == pass_step::failed) return nullptr;
        if (step == pass_step::go_on) break;
        if (!pass.writer.widen(pass.line.bits | pass.writer.max_char())) return nullptr;
    }
    return finish_result(pass, code);
}

// The function object's kept lookup for the length of a call, or a lookup
// of the call's own when the kept one is in use.
class lookup_for_call {
public:
    explicit lookup_for_call(function_object* self) : kept_(kept_lookup::of(self->constants)) {
        if (kept_.busy) {
            lookup_ = &own_.emplace();
        } else {
            kept_.busy = true;
            lookup_ = &kept_.lookup;
        }
    }
    ~lookup_for_call() {
        if (own_) return;
        kept_.lookup.end_call();
        kept_.busy = false;
    }
    lookup_for_call(const lookup_for_call&) = delete;
    lookup_for_call& operator=(const lookup_for_call&) = delete;

    class_lookup& get() { return *lookup_; }

private:
    kept_lookup& kept_;
    std::optional<class_lookup> own_;
    class_lookup* lookup_;
};

}  // namespace

PyObject* rewrite_exact_str(function_object* self, PyObject* package_name, PyObject* module_list, PyObject* code) {
    if (PyUnicode_READY(code) < 0) return nullptr;
    try {
        lookup_for_call for_call(self);
        class_lookup& lookup = for_call.get();
        Py_UCS4 text_max_char = PyUnicode_IS_ASCII(code) ? 0x7f : PyUnicode_MAX_CHAR_VALUE(code);
        if (!lookup.prepare(module_list, package_name, text_max_char)) return nullptr;
        if (PyUnicode_GET_LENGTH(code) == 0) return Py_NewRef(names.empty);
        return with_scanner_level([&](auto level) {
            return with_str_view(code, [&](auto view) {
                using Char = std::remove_cv_t<std::remove_pointer_t<decltype(view.data)>>;
                if constexpr (sizeof(Char) == 1) {
                    if (PyUnicode_IS_ASCII(code)) {
                        return rewrite_buffer<decltype(level)::value, true, Char>(package_name, code, lookup);
                    }
                }
                return rewrite_buffer<decltype(level)::value, false, Char>(package_name, code, lookup);
            });
        });
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace quendify

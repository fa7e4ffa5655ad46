// Working on the characters of a str directly, by its kind: 1, 2 or 4
// bytes per character (Py_UCS1, Py_UCS2, Py_UCS4). The cleaners' fast paths
// use these on exact str arguments, so that a text is scanned and copied
// without a str object per line.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace quendify {

// Calls `action` with the typed character pointer of the ready str `text`.
template <class Action>
decltype(auto) with_chars(PyObject* text, Action&& action) {
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return action(PyUnicode_1BYTE_DATA(text));
    case PyUnicode_2BYTE_KIND:
        return action(PyUnicode_2BYTE_DATA(text));
    default:
        return action(PyUnicode_4BYTE_DATA(text));
    }
}

// The line boundaries of str.splitlines; "\r\n" is one boundary of two
// characters, found by its "\r".
constexpr bool is_line_break(Py_UCS4 c) {
    return (c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Where a pass over the lines of a text has work to do when the common
// boundary "\n" asks for none: at every boundary other than "\n", and at
// every character `first` right after a "\n" (a line that begins with it;
// after the other boundaries the pass looks for itself). p[-1] must be
// readable.
template <class Char>
bool is_line_event(const Char* p, Char first) {
    if (*p == first) return p[-1] == '\n';
    return *p != '\n' && is_line_break(*p);
}

// A mask of the places among p[0..63], bit i for p[i], perhaps with a few
// more (other control characters), which the caller tells apart with
// is_line_event. `Ascii`: the text holds no character above 0x7f.
template <bool Ascii, class Char>
std::uint64_t line_events(const Char* p, Char first) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= std::uint64_t{is_line_event(p + i, first)} << i;
    return mask;
}

#if defined(__SSE2__)
// Sixteen bytes at a time, one lane per character; a lane is all ones
// where the test holds.
namespace sse2 {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline __m128i broadcast(Py_UCS1 c) { return _mm_set1_epi8(static_cast<char>(c)); }
inline __m128i broadcast(Py_UCS2 c) { return _mm_set1_epi16(static_cast<short>(c)); }
inline __m128i broadcast(Py_UCS4 c) { return _mm_set1_epi32(static_cast<int>(c)); }

inline __m128i equal(__m128i a, __m128i b, const Py_UCS1*) { return _mm_cmpeq_epi8(a, b); }
inline __m128i equal(__m128i a, __m128i b, const Py_UCS2*) { return _mm_cmpeq_epi16(a, b); }
inline __m128i equal(__m128i a, __m128i b, const Py_UCS4*) { return _mm_cmpeq_epi32(a, b); }

// Lanes in [0x0b, 0x1e]: "\v", "\f", "\r", 0x1c to 0x1e, and the other
// control characters between them.
inline __m128i controls(__m128i block, const Py_UCS1*) {
    __m128i offset = _mm_sub_epi8(block, _mm_set1_epi8(0x0b));
    return _mm_cmpeq_epi8(_mm_subs_epu8(offset, _mm_set1_epi8(0x1e - 0x0b)), _mm_setzero_si128());
}
inline __m128i controls(__m128i block, const Py_UCS2*) {
    __m128i offset = _mm_sub_epi16(block, _mm_set1_epi16(0x0b));
    return _mm_cmpeq_epi16(_mm_subs_epu16(offset, _mm_set1_epi16(0x1e - 0x0b)), _mm_setzero_si128());
}
// Characters of four bytes never exceed 0x10ffff: signed comparison is exact.
inline __m128i controls(__m128i block, const Py_UCS4*) {
    return _mm_andnot_si128(_mm_cmplt_epi32(block, _mm_set1_epi32(0x0b)),
                            _mm_cmplt_epi32(block, _mm_set1_epi32(0x1f)));
}

// The boundaries other than "\n" (and some control characters).
template <bool Ascii, class Char>
__m128i other_breaks(__m128i block, const Char* p) {
    __m128i found = controls(block, p);
    if constexpr (!Ascii) found = _mm_or_si128(found, equal(block, broadcast(Char{0x85}), p));
    if constexpr (sizeof(Char) > 1) {
        // 0x2028 and 0x2029 differ in their lowest bit only.
        __m128i separator = equal(_mm_andnot_si128(broadcast(Char{1}), block), broadcast(Char{0x2028}), p);
        found = _mm_or_si128(found, separator);
    }
    return found;
}

template <bool Ascii, class Char>
__m128i events(const Char* p, __m128i first) {
    __m128i block = load(p);
    __m128i starts = _mm_and_si128(equal(block, first, p), equal(load(p - 1), broadcast(Char{'\n'}), p));
    return _mm_or_si128(other_breaks<Ascii>(block, p), starts);
}

// 16 characters' lanes, packed down to one bit each; the lanes are 0 or
// all ones, which signed saturation keeps.
inline unsigned bit_mask(const __m128i* lanes, const Py_UCS1*) {
    return unsigned(_mm_movemask_epi8(lanes[0]));
}
inline unsigned bit_mask(const __m128i* lanes, const Py_UCS2*) {
    return unsigned(_mm_movemask_epi8(_mm_packs_epi16(lanes[0], lanes[1])));
}
inline unsigned bit_mask(const __m128i* lanes, const Py_UCS4*) {
    __m128i low = _mm_packs_epi32(lanes[0], lanes[1]);
    __m128i high = _mm_packs_epi32(lanes[2], lanes[3]);
    return unsigned(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

// The common block, with no place at all, costs one test.
template <bool Ascii, class Char>
std::uint64_t line_events(const Char* p, Char first) {
    constexpr int per_load = 16 / sizeof(Char);
    constexpr int loads = 64 / per_load;
    __m128i first_lanes = broadcast(first);
    __m128i lanes[loads];
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < loads; ++i) {
        lanes[i] = events<Ascii>(p + i * per_load, first_lanes);
        any = _mm_or_si128(any, lanes[i]);
    }
    if (_mm_movemask_epi8(any) == 0) return 0;
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) mask |= std::uint64_t{bit_mask(lanes + i * loads / 4, p)} << (16 * i);
    return mask;
}

}  // namespace sse2

template <>
inline std::uint64_t line_events<true>(const Py_UCS1* p, Py_UCS1 first) {
    return sse2::line_events<true>(p, first);
}
template <>
inline std::uint64_t line_events<false>(const Py_UCS1* p, Py_UCS1 first) {
    return sse2::line_events<false>(p, first);
}
template <>
inline std::uint64_t line_events<false>(const Py_UCS2* p, Py_UCS2 first) {
    return sse2::line_events<false>(p, first);
}
template <>
inline std::uint64_t line_events<false>(const Py_UCS4* p, Py_UCS4 first) {
    return sse2::line_events<false>(p, first);
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Thirty-two bytes at a time, where the processor has AVX2 (asked once).
#define QUENDIFY_AVX2 1
#define QUENDIFY_TARGET_AVX2 __attribute__((target("avx2")))
namespace avx2 {

inline bool available() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

QUENDIFY_TARGET_AVX2 inline __m256i load(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// The places among 32 characters of one byte, as sse2::events.
template <bool Ascii>
QUENDIFY_TARGET_AVX2 inline __m256i events(const Py_UCS1* p, __m256i first) {
    __m256i block = load(p);
    __m256i offset = _mm256_sub_epi8(block, _mm256_set1_epi8(0x0b));
    __m256i found =
        _mm256_cmpeq_epi8(_mm256_subs_epu8(offset, _mm256_set1_epi8(0x1e - 0x0b)), _mm256_setzero_si256());
    if constexpr (!Ascii) {
        found = _mm256_or_si256(found, _mm256_cmpeq_epi8(block, _mm256_set1_epi8(static_cast<char>(0x85))));
    }
    __m256i starts = _mm256_and_si256(_mm256_cmpeq_epi8(block, first),
                                      _mm256_cmpeq_epi8(load(p - 1), _mm256_set1_epi8('\n')));
    return _mm256_or_si256(found, starts);
}

// The places among 16 characters of two bytes.
template <bool Ascii>
QUENDIFY_TARGET_AVX2 inline __m256i events(const Py_UCS2* p, __m256i first) {
    __m256i block = load(p);
    __m256i offset = _mm256_sub_epi16(block, _mm256_set1_epi16(0x0b));
    __m256i found =
        _mm256_cmpeq_epi16(_mm256_subs_epu16(offset, _mm256_set1_epi16(0x1e - 0x0b)), _mm256_setzero_si256());
    found = _mm256_or_si256(found, _mm256_cmpeq_epi16(block, _mm256_set1_epi16(0x85)));
    __m256i separator =
        _mm256_cmpeq_epi16(_mm256_andnot_si256(_mm256_set1_epi16(1), block), _mm256_set1_epi16(0x2028));
    found = _mm256_or_si256(found, separator);
    __m256i starts = _mm256_and_si256(_mm256_cmpeq_epi16(block, first),
                                      _mm256_cmpeq_epi16(load(p - 1), _mm256_set1_epi16('\n')));
    return _mm256_or_si256(found, starts);
}

// Packs two masks of 16 two-byte lanes into one of 32 one-byte lanes, in
// order (the pack works within halves, the permutation puts them right).
QUENDIFY_TARGET_AVX2 inline std::uint32_t bit_mask(__m256i low, __m256i high) {
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), 0xd8);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
}

template <bool Ascii>
QUENDIFY_TARGET_AVX2 std::uint64_t find_line_events(const Py_UCS1*& p, const Py_UCS1* end, Py_UCS1 first) {
    __m256i first_lanes = _mm256_set1_epi8(static_cast<char>(first));
    for (; end - p >= 64; p += 64) {
        __m256i low = events<Ascii>(p, first_lanes);
        __m256i high = events<Ascii>(p + 32, first_lanes);
        __m256i any = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(any, any)) continue;
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
    }
    return 0;
}

template <bool Ascii>
QUENDIFY_TARGET_AVX2 std::uint64_t find_line_events(const Py_UCS2*& p, const Py_UCS2* end, Py_UCS2 first) {
    __m256i first_lanes = _mm256_set1_epi16(static_cast<short>(first));
    for (; end - p >= 64; p += 64) {
        __m256i lanes[4];
        for (int i = 0; i < 4; ++i) lanes[i] = events<Ascii>(p + 16 * i, first_lanes);
        __m256i any =
            _mm256_or_si256(_mm256_or_si256(lanes[0], lanes[1]), _mm256_or_si256(lanes[2], lanes[3]));
        if (_mm256_testz_si256(any, any)) continue;
        return bit_mask(lanes[0], lanes[1]) | std::uint64_t{bit_mask(lanes[2], lanes[3])} << 32;
    }
    return 0;
}

}  // namespace avx2
#endif

// Steps `p` on by 64 characters at a time to the first block of 64 that
// holds a place (is_line_event), and returns the block's line_events
// mask; returns 0 once fewer than 64 characters are left from `p`.
template <bool Ascii, class Char>
std::uint64_t find_line_events(const Char*& p, const Char* end, Char first) {
#if defined(QUENDIFY_AVX2)
    if constexpr (sizeof(Char) <= 2) {
        if (avx2::available()) return avx2::find_line_events<Ascii>(p, end, first);
    }
#endif
    for (; end - p >= 64; p += 64) {
        std::uint64_t mask = line_events<Ascii>(p, first);
        if (mask != 0) return mask;
    }
    return 0;
}

// The first line boundary in [p, end), or `end`.
template <class Char>
const Char* find_line_break(const Char* p, const Char* end) {
    while (p < end && !is_line_break(*p)) ++p;
    return p;
}

#if defined(__SSE2__)
// Sixteen characters at a time: every character up to 0x1e and 0x85 is a
// candidate, and only candidates are looked at one by one.
template <>
inline const Py_UCS1* find_line_break(const Py_UCS1* p, const Py_UCS1* end) {
    for (; end - p >= 16; p += 16) {
        __m128i block = sse2::load(p);
        __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(block, _mm_set1_epi8(0x1e)), _mm_setzero_si128());
        __m128i next_line = _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(0x85)));
        for (unsigned mask = unsigned(_mm_movemask_epi8(_mm_or_si128(control, next_line))); mask != 0;
             mask &= mask - 1) {
            const Py_UCS1* c = p + __builtin_ctz(mask);
            if (is_line_break(*c)) return c;
        }
    }
    while (p < end && !is_line_break(*p)) ++p;
    return p;
}
#endif

// The first `c` in [p, end), or `end`.
template <class Char>
const Char* find_char(const Char* p, const Char* end, Char c) {
    while (p < end && *p != c) ++p;
    return p;
}

template <>
inline const Py_UCS1* find_char(const Py_UCS1* p, const Py_UCS1* end, Py_UCS1 c) {
    const void* found = p < end ? std::memchr(p, c, static_cast<std::size_t>(end - p)) : nullptr;
    return found ? static_cast<const Py_UCS1*>(found) : end;
}

// The position after the boundary that starts at `p` (p < end).
template <class Char>
const Char* skip_line_break(const Char* p, const Char* end) {
    return (*p == '\r' && p + 1 < end && p[1] == '\n') ? p + 2 : p + 1;
}

// str.strip's and str.rstrip's whitespace.
template <class Char>
bool is_space(Char c) {
    return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

// Whether [p, end) starts with the ASCII `word`.
template <class Char, std::size_t N>
bool starts_with_word(const Char* p, const Char* end, const char (&word)[N]) {
    constexpr std::ptrdiff_t length = N - 1;
    if (end - p < length) return false;
    for (std::ptrdiff_t i = 0; i < length; ++i) {
        if (p[i] != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

// The bitwise or of the characters in [p, end). Its highest bit tells the
// narrowest kind that holds them all, which is all that a new str's
// maximum character decides.
template <class Char>
Py_UCS4 char_bits(const Char* p, const Char* end) {
    Py_UCS4 bits = 0;
    for (; p < end; ++p) bits |= *p;
    return bits;
}

// The maximum character to create a str with, for characters whose
// bitwise or is `bits`.
constexpr Py_UCS4 max_char_for(Py_UCS4 bits) {
    return bits >= 0x10000 ? 0x10ffff : bits >= 0x100 ? 0xffff : bits >= 0x80 ? 0xff : 0x7f;
}

// Copies `count` characters to `out`, narrowing or widening them as the
// kinds differ (narrowing only ever meets characters that fit), and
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
            std::uint64_t head, tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + bytes - 8, 8);
            std::memcpy(to, &head, 8);
            std::memcpy(to + bytes - 8, &tail, 8);
        } else if (bytes >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + bytes - 4, 4);
            std::memcpy(to, &head, 4);
            std::memcpy(to + bytes - 4, &tail, 4);
        } else {
            for (std::size_t i = 0; i < bytes; ++i) to[i] = from[i];
        }
    } else {
        for (Py_ssize_t i = 0; i < count; ++i) out[i] = static_cast<Out>(in[i]);
    }
    return out + count;
}

template <class Out, std::size_t N>
Out* copy_ascii(Out* out, const char (&text)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) *out++ = static_cast<unsigned char>(text[i]);
    return out;
}

template <class Out>
Out* copy_str(Out* out, PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    return with_chars(text, [&](const auto* in) { return copy_chars(out, in, length); });
}

}  // namespace quendify

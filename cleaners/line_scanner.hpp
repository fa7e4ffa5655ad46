// Finding line boundaries in a str's buffer 64 characters at a time.
//
// A scan looks at a block of 64 characters at once and returns a mask of
// the places in it that the caller must look at (bit i for the character
// at p[i]), so that the common block, with no such place, costs a few
// vector instructions. Three levels do the same work: AVX2 (32 bytes at a
// time), SSE2 (16 bytes) and plain code (one character). The best one the
// processor has is taken at import; the environment variable
// QUENDIFY_SCANNER=sse2 or =scalar forces a lower one, so that every level
// can be tested on one machine.
#pragma once

#include "str_view.hpp"

#include <iterator>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUENDIFY_X86 1
#include <immintrin.h>
#define QUENDIFY_AVX2 __attribute__((target("avx2")))
#endif

namespace quendify {

enum class scanner_level { scalar, sse2, avx2 };

// The level chosen at import.
scanner_level active_scanner_level();

// Chooses the level once, at import: the best the processor has, or the
// one QUENDIFY_SCANNER names. False with ImportError when it names one that
// is unknown or that the processor lacks.
bool init_scanner_level();

// Calls `action` with std::integral_constant<scanner_level, L> for the
// active level L, so that a whole loop is built for each level.
template <class Action>
decltype(auto) with_scanner_level(Action&& action) {
    switch (active_scanner_level()) {
    case scanner_level::avx2:
        return action(std::integral_constant<scanner_level, scanner_level::avx2>{});
    case scanner_level::sse2:
        return action(std::integral_constant<scanner_level, scanner_level::sse2>{});
    default:
        return action(std::integral_constant<scanner_level, scanner_level::scalar>{});
    }
}

// What a scan marks.
enum class scan_for {
    // Every boundary of splitlines ("\r\n" shows as its two characters).
    line_breaks,
    // The places where a copy of the text must change: the boundaries
    // other than "\n" (which become "\n"), and a given character right
    // after a "\n" (a line that may be rewritten). p[-1] must be readable.
    rewrites,
};

template <scan_for What, class Char>
bool is_event(const Char* p, Char first) {
    Char ch = *p;
    if constexpr (What == scan_for::line_breaks) {
        return is_line_break(ch);
    } else {
        if (ch == first) return p[-1] == '\n';
        return ch != '\n' && is_line_break(ch);
    }
}

// The mask of the first `count` (at most 64) characters at p, one by one.
template <scan_for What, class Char>
std::uint64_t events_one_by_one(const Char* p, Py_ssize_t count, Char first) {
    std::uint64_t mask = 0;
    for (Py_ssize_t i = 0; i < count; ++i) mask |= std::uint64_t{is_event<What>(p + i, first)} << i;
    return mask;
}

#if defined(QUENDIFY_X86)
// How far ahead of the copy the text and the result are fetched, so that
// memory works while the block at hand is tested.
constexpr int prefetch_distance = 1024;

inline void prefetch(const void* text, const void* out) {
    _mm_prefetch(static_cast<const char*>(text) + prefetch_distance, _MM_HINT_T0);
    _mm_prefetch(static_cast<const char*>(out) + prefetch_distance, _MM_HINT_T0);
}

// Sixteen bytes at a time; a lane is all ones where its test holds.
namespace sse2 {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

template <class Char>
__m128i broadcast(Char ch) {
    if constexpr (sizeof(Char) == 1) return _mm_set1_epi8(static_cast<char>(ch));
    if constexpr (sizeof(Char) == 2) return _mm_set1_epi16(static_cast<short>(ch));
    if constexpr (sizeof(Char) == 4) return _mm_set1_epi32(static_cast<int>(ch));
}

template <class Char>
__m128i equal(__m128i v, Char ch) {
    if constexpr (sizeof(Char) == 1) return _mm_cmpeq_epi8(v, broadcast(ch));
    if constexpr (sizeof(Char) == 2) return _mm_cmpeq_epi16(v, broadcast(ch));
    if constexpr (sizeof(Char) == 4) return _mm_cmpeq_epi32(v, broadcast(ch));
}

// Lanes in [low, high].
template <class Char>
__m128i in_range(__m128i v, Char low, Char high) {
    if constexpr (sizeof(Char) == 1) {
        __m128i offset = _mm_sub_epi8(v, broadcast(low));
        return _mm_cmpeq_epi8(_mm_subs_epu8(offset, broadcast<Char>(high - low)), _mm_setzero_si128());
    } else if constexpr (sizeof(Char) == 2) {
        __m128i offset = _mm_sub_epi16(v, broadcast(low));
        return _mm_cmpeq_epi16(_mm_subs_epu16(offset, broadcast<Char>(high - low)), _mm_setzero_si128());
    } else {
        // Characters never exceed 0x10ffff, so signed comparison is exact.
        return _mm_andnot_si128(_mm_cmplt_epi32(v, broadcast(low)), _mm_cmplt_epi32(v, broadcast<Char>(high + 1)));
    }
}

// 64 characters' lanes, packed down to one bit each; the lanes are 0 or
// all ones, which signed saturation keeps.
template <class Char>
std::uint64_t bit_mask(const __m128i* lanes) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i packed;
        if constexpr (sizeof(Char) == 1) {
            packed = lanes[i];
        } else if constexpr (sizeof(Char) == 2) {
            packed = _mm_packs_epi16(lanes[2 * i], lanes[2 * i + 1]);
        } else {
            packed = _mm_packs_epi16(_mm_packs_epi32(lanes[4 * i], lanes[4 * i + 1]),
                                     _mm_packs_epi32(lanes[4 * i + 2], lanes[4 * i + 3]));
        }
        mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(packed))} << (16 * i);
    }
    return mask;
}

inline bool any(__m128i v) { return _mm_movemask_epi8(v) != 0; }
inline __m128i either(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
inline __m128i but(__m128i v, __m128i bits) { return _mm_andnot_si128(bits, v); }
inline __m128i none() { return _mm_setzero_si128(); }

template <class Char>
Py_UCS4 gathered_bits(__m128i gathered) {
    alignas(16) Char chars[16 / sizeof(Char)];
    store(chars, gathered);
    return char_bits(chars, chars + 16 / sizeof(Char));
}

}  // namespace sse2

// Thirty-two bytes at a time, as sse2 does sixteen.
namespace avx2 {

QUENDIFY_AVX2 inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
QUENDIFY_AVX2 inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

template <class Char>
QUENDIFY_AVX2 inline __m256i broadcast(Char ch) {
    if constexpr (sizeof(Char) == 1) return _mm256_set1_epi8(static_cast<char>(ch));
    if constexpr (sizeof(Char) == 2) return _mm256_set1_epi16(static_cast<short>(ch));
    if constexpr (sizeof(Char) == 4) return _mm256_set1_epi32(static_cast<int>(ch));
}

template <class Char>
QUENDIFY_AVX2 inline __m256i equal(__m256i v, Char ch) {
    if constexpr (sizeof(Char) == 1) return _mm256_cmpeq_epi8(v, broadcast(ch));
    if constexpr (sizeof(Char) == 2) return _mm256_cmpeq_epi16(v, broadcast(ch));
    if constexpr (sizeof(Char) == 4) return _mm256_cmpeq_epi32(v, broadcast(ch));
}

template <class Char>
QUENDIFY_AVX2 inline __m256i in_range(__m256i v, Char low, Char high) {
    if constexpr (sizeof(Char) == 1) {
        __m256i offset = _mm256_sub_epi8(v, broadcast(low));
        return _mm256_cmpeq_epi8(_mm256_subs_epu8(offset, broadcast<Char>(high - low)), _mm256_setzero_si256());
    } else if constexpr (sizeof(Char) == 2) {
        __m256i offset = _mm256_sub_epi16(v, broadcast(low));
        return _mm256_cmpeq_epi16(_mm256_subs_epu16(offset, broadcast<Char>(high - low)), _mm256_setzero_si256());
    } else {
        // Unsigned: v is in range when min(v - low, high - low) is v - low.
        __m256i offset = _mm256_sub_epi32(v, broadcast(low));
        return _mm256_cmpeq_epi32(_mm256_min_epu32(offset, broadcast<Char>(high - low)), offset);
    }
}

template <class Char>
QUENDIFY_AVX2 inline std::uint64_t bit_mask(const __m256i* lanes) {
    if constexpr (sizeof(Char) == 1) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes[0])) |
               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes[1]))} << 32;
    } else if constexpr (sizeof(Char) == 2) {
        std::uint64_t mask = 0;
        for (int i = 0; i < 2; ++i) {
            // The pack works within 128-bit halves; the permutation puts
            // the four quarters back in order.
            __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(lanes[2 * i], lanes[2 * i + 1]), 0xd8);
            mask |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(packed))} << (32 * i);
        }
        return mask;
    } else {
        std::uint64_t mask = 0;
        for (int i = 0; i < 8; ++i) {
            auto bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes[i])));
            mask |= std::uint64_t{bits} << (8 * i);
        }
        return mask;
    }
}

QUENDIFY_AVX2 inline bool any(__m256i v) { return !_mm256_testz_si256(v, v); }
QUENDIFY_AVX2 inline __m256i either(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
QUENDIFY_AVX2 inline __m256i but(__m256i v, __m256i bits) { return _mm256_andnot_si256(bits, v); }
QUENDIFY_AVX2 inline __m256i none() { return _mm256_setzero_si256(); }

template <class Char>
QUENDIFY_AVX2 inline Py_UCS4 gathered_bits(__m256i gathered) {
    alignas(32) Char chars[32 / sizeof(Char)];
    store(chars, gathered);
    return char_bits(chars, chars + 32 / sizeof(Char));
}

}  // namespace avx2

// The shapes of the boundaries (str_view.hpp) that breaks() below tests
// them by: two ranges of ASCII controls, the first from "\n"; one Latin-1
// character; a pair beyond Latin-1 that differs in its lowest bit only.
static_assert(std::size(line_break_ranges) == 4);
static_assert(line_break_ranges[0].first == '\n' && line_break_ranges[0].last < 0x80);
static_assert(line_break_ranges[1].first < line_break_ranges[1].last && line_break_ranges[1].last < 0x80);
static_assert(line_break_ranges[2].first == line_break_ranges[2].last && line_break_ranges[2].first >= 0x80 &&
              line_break_ranges[2].first <= 0xff);
static_assert(line_break_ranges[3].first > 0xff && line_break_ranges[3].first % 2 == 0 &&
              line_break_ranges[3].last == line_break_ranges[3].first + 1);

// What both vector levels do with their operations, written once: `Vector`
// is __m128i (the sse2 namespace's operations) or __m256i (avx2's).
//
// breaks: the lanes of the boundaries at or above `lowest` ("\n" or "\v"),
// with 0x1c-0x1e, 0x85 (never in ASCII text) and 0x2028-0x2029 (only in
// wider text; they differ in their lowest bit only).
//
// scan: steps p on by 64 characters to the first block with an event and
// returns its mask; returns 0 once fewer than 64 characters are left. With
// Copy, every block read is stored to `out`, which moves on past the blocks
// passed over (their characters or-ed into `bits`). A line start is found
// from bit masks of "\n" and of `first`, the "\n" carried from one block to
// the next, so that no load straddles two blocks.
#define QUENDIFY_VECTOR_SCAN(ns, Vector, ATTRIBUTES)                                                         \
    namespace ns {                                                                                          \
    template <bool Ascii, class Char>                                                                       \
    ATTRIBUTES inline Vector breaks(Vector v, Char lowest) {                                                \
        constexpr char_range control = line_break_ranges[0], separators = line_break_ranges[1];            \
        constexpr char_range next_line = line_break_ranges[2], unicode = line_break_ranges[3];             \
        Vector found = either(in_range<Char>(v, lowest, control.last),                                      \
                              in_range<Char>(v, separators.first, separators.last));                        \
        if constexpr (!Ascii) found = either(found, equal<Char>(v, next_line.first));                       \
        if constexpr (sizeof(Char) > 1) {                                                                   \
            found = either(found, equal<Char>(but(v, broadcast<Char>(1)), unicode.first));                  \
        }                                                                                                   \
        return found;                                                                                       \
    }                                                                                                       \
                                                                                                            \
    template <scan_for What, bool Ascii, bool Copy, class Char>                                             \
    ATTRIBUTES std::uint64_t scan(const Char*& text, const Char* end, Char*& output, Char first,            \
                                  Py_UCS4& bits) {                                                          \
        constexpr int per_load = static_cast<int>(sizeof(Vector) / sizeof(Char));                          \
        constexpr int loads = 64 / per_load;                                                                \
        const Char* p = text;                                                                               \
        Char* out = output;                                                                                 \
        Vector gathered = none();                                                                           \
        std::uint64_t mask = 0;                                                                             \
        std::uint64_t after_newline = What == scan_for::rewrites && p[-1] == '\n';                          \
        for (; end - p >= 64; p += 64) {                                                                    \
            prefetch(p, out);                                                                               \
            Vector block[loads];                                                                            \
            Vector lanes[loads];                                                                            \
            Vector found = none();                                                                          \
            for (int i = 0; i < loads; ++i) {                                                               \
                block[i] = load(p + i * per_load);                                                          \
                lanes[i] = breaks<Ascii, Char>(block[i], What == scan_for::rewrites ? 0x0b : '\n');         \
                found = either(found, lanes[i]);                                                            \
            }                                                                                               \
            std::uint64_t starts = 0;                                                                       \
            std::uint64_t newlines = 0;                                                                     \
            if constexpr (What == scan_for::rewrites) {                                                     \
                Vector firsts[loads];                                                                       \
                Vector ends[loads];                                                                         \
                for (int i = 0; i < loads; ++i) {                                                           \
                    firsts[i] = equal(block[i], first);                                                     \
                    ends[i] = equal<Char>(block[i], '\n');                                                  \
                }                                                                                           \
                newlines = bit_mask<Char>(ends);                                                            \
                starts = bit_mask<Char>(firsts) & (newlines << 1 | after_newline);                          \
            }                                                                                               \
            if (starts != 0 || any(found)) {                                                                \
                if constexpr (Copy) {                                                                       \
                    for (int i = 0; i < loads; ++i) store(out + i * per_load, block[i]);                    \
                }                                                                                           \
                mask = starts | bit_mask<Char>(lanes);                                                      \
                break;                                                                                      \
            }                                                                                               \
            after_newline = newlines >> 63;                                                                 \
            if constexpr (Copy) {                                                                           \
                for (int i = 0; i < loads; ++i) {                                                           \
                    store(out + i * per_load, block[i]);                                                    \
                    gathered = either(gathered, block[i]);                                                  \
                }                                                                                           \
                out += 64;                                                                                  \
            }                                                                                               \
        }                                                                                                   \
        if constexpr (Copy && !Ascii) bits |= gathered_bits<Char>(gathered);                                \
        text = p;                                                                                           \
        output = out;                                                                                       \
        return mask;                                                                                        \
    }                                                                                                       \
    }

QUENDIFY_VECTOR_SCAN(sse2, __m128i, )
QUENDIFY_VECTOR_SCAN(avx2, __m256i, QUENDIFY_AVX2)
#undef QUENDIFY_VECTOR_SCAN
#endif

namespace scalar {

template <scan_for What, bool Ascii, bool Copy, class Char>
std::uint64_t scan(const Char*& p, const Char* end, Char*& out, Char first, Py_UCS4& bits) {
    for (; end - p >= 64; p += 64) {
        std::uint64_t mask = events_one_by_one<What>(p, 64, first);
        if constexpr (Copy) copy_chars(out, p, 64);
        if (mask != 0) return mask;
        if constexpr (Copy) {
            if constexpr (!Ascii) bits |= char_bits(p, p + 64);
            out += 64;
        }
    }
    return 0;
}

}  // namespace scalar

// Steps `p` on, 64 characters at a time, to the first block of 64 that
// holds an event (is_event), and returns the block's mask; returns 0 once
// fewer than 64 characters are left from `p`. Ascii: the text holds no
// character above 0x7f.
template <scanner_level Level, scan_for What, bool Ascii, class Char>
std::uint64_t find_events(const Char*& p, const Char* end, Char first) {
    Char* no_output = nullptr;
    Py_UCS4 no_bits = 0;
#if defined(QUENDIFY_X86)
    if constexpr (Level == scanner_level::avx2) {
        return avx2::scan<What, Ascii, false>(p, end, no_output, first, no_bits);
    }
    if constexpr (Level == scanner_level::sse2) {
        return sse2::scan<What, Ascii, false>(p, end, no_output, first, no_bits);
    }
#endif
    return scalar::scan<What, Ascii, false>(p, end, no_output, first, no_bits);
}

// find_events that also copies the text to `out` as it goes: every block
// it passes over (`out` advances past them, and their characters are or-ed
// into `bits` unless the text is ASCII) and the block with the event,
// which is stored whole but not passed: `out` stays at its start, and the
// caller takes what it needs of it. `out` must have room for the blocks up
// to `end`.
template <scanner_level Level, scan_for What, bool Ascii, class Char>
std::uint64_t copy_to_events(const Char*& p, const Char* end, Char*& out, Char first, Py_UCS4& bits) {
#if defined(QUENDIFY_X86)
    if constexpr (Level == scanner_level::avx2) return avx2::scan<What, Ascii, true>(p, end, out, first, bits);
    if constexpr (Level == scanner_level::sse2) return sse2::scan<What, Ascii, true>(p, end, out, first, bits);
#endif
    return scalar::scan<What, Ascii, true>(p, end, out, first, bits);
}

// The characters of `set` among the `count` (at most 16) characters at p,
// as a mask: bit i for p[i]. The vector levels test 16 characters of one
// byte at once, against each member of the set.
template <scanner_level Level, class Char>
std::uint32_t members_among(const Char* p, Py_ssize_t count, const ascii_set& set) {
#if defined(QUENDIFY_X86)
    if constexpr (Level != scanner_level::scalar && sizeof(Char) == 1) {
        if (count == 16) {
            __m128i block = sse2::load(p);
            __m128i found = _mm_setzero_si128();
            for (char member : set.members()) found = _mm_or_si128(found, sse2::equal(block, static_cast<Char>(member)));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(found));
        }
    }
#endif
    std::uint32_t mask = 0;
    for (Py_ssize_t i = 0; i < count; ++i) mask |= std::uint32_t{set.has(p[i])} << i;
    return mask;
}

// The commas and the ASCII blanks (ascii_blanks: "\t" to "\r", "\x1c" to
// " ") among the `count` (at most 64) characters of ASCII text at p, as two
// masks, bit i for p[i]: the names of a from-line cut at once. `readable`
// characters from p may be read (at least `count`). The vector levels test
// 16 characters at once; plain code eight, as the bytes of a word.
template <scanner_level Level>
void commas_and_blanks(const Py_UCS1* p, Py_ssize_t count, Py_ssize_t readable, std::uint64_t& commas,
                       std::uint64_t& blanks) {
    static_assert(ascii_blanks.members() == std::string_view{"\t\n\v\f\r\x1c\x1d\x1e\x1f "});
    commas = blanks = 0;
#if defined(QUENDIFY_X86)
    if constexpr (Level != scanner_level::scalar) {
        // Every byte of ASCII text is below 0x80: signed comparisons order
        // them as unsigned ones would.
        const __m128i comma = _mm_set1_epi8(',');
        auto in_range = [](__m128i v, char first, char last) {
            return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(first - 1))),
                                 _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(last + 1)), v));
        };
        for (Py_ssize_t at = 0; at < count; at += 16) {
            __m128i v;
            if (readable - at >= 16) {
                v = sse2::load(p + at);
            } else {
                alignas(16) unsigned char rest[16] = {};
                std::memcpy(rest, p + at, static_cast<std::size_t>(count - at));
                v = sse2::load(rest);
            }
            __m128i blank = _mm_or_si128(in_range(v, '\t', '\r'), in_range(v, '\x1c', ' '));
            commas |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))} << at;
            blanks |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(blank))} << at;
        }
    } else
#endif
    {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        // The high bit of each byte, gathered into the low eight bits.
        constexpr std::uint64_t gather = 0x0102040810204080u;
        for (Py_ssize_t at = 0; at < count; at += 8) {
            std::size_t bytes = static_cast<std::size_t>(count - at < 8 ? count - at : 8);
            std::uint64_t word = load_bytes(p + at, bytes);
            // Adding at most 0x7f to a byte below 0x80 never carries into
            // the next. A byte is in [a, b] when x + (0x80 - a) has its high
            // bit and x + (0x7f - b) has not.
            auto in_range = [&](unsigned first, unsigned last) {
                return (word + ones * (0x80 - first)) & ~(word + ones * (0x7f - last)) & highs;
            };
            std::uint64_t comma = in_range(',', ',');
            std::uint64_t blank = in_range('\t', '\r') | in_range('\x1c', ' ');
            commas |= ((comma >> 7) * gather >> 56) << at;
            blanks |= ((blank >> 7) * gather >> 56) << at;
        }
    }
    if (count < 64) {
        std::uint64_t valid = (std::uint64_t{1} << count) - 1;
        commas &= valid;
        blanks &= valid;
    }
}

// What a from-line's first 64 characters of ASCII text hold, a bit a
// character (bit i for p[i]): the characters up to " " (the blanks, the
// line boundaries, the other controls), the blanks " " and the commas. A
// line whose first such character other than " " is its boundary has no
// blank but " " before it, and is cut with these alone.
struct line_marks {
    std::uint64_t low;
    std::uint64_t spaces;
    std::uint64_t commas;
};

#if defined(QUENDIFY_X86)
namespace sse2 {

inline line_marks mark_line(const Py_UCS1* p) {
    line_marks marks{0, 0, 0};
    for (int at = 0; at < 64; at += 16) {
        __m128i v = load(p + at);
        // Every byte of ASCII text is below 0x80: a signed comparison
        // orders them as an unsigned one would.
        __m128i low = _mm_cmpgt_epi8(_mm_set1_epi8('!'), v);
        marks.low |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(low))} << at;
        marks.spaces |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(equal(v, Py_UCS1{' '})))} << at;
        marks.commas |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(equal(v, Py_UCS1{','})))} << at;
    }
    return marks;
}

}  // namespace sse2

namespace avx2 {

// The lanes of 32 bytes as bits `at` and on.
QUENDIFY_AVX2 inline std::uint64_t lane_bits(__m256i lanes, int at) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes))} << at;
}

QUENDIFY_AVX2 inline line_marks mark_line(const Py_UCS1* p) {
    line_marks marks{0, 0, 0};
    for (int at = 0; at < 64; at += 32) {
        __m256i v = load(p + at);
        marks.low |= lane_bits(_mm256_cmpgt_epi8(_mm256_set1_epi8('!'), v), at);
        marks.spaces |= lane_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), at);
        marks.commas |= lane_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(',')), at);
    }
    return marks;
}

}  // namespace avx2
#endif

// The marks of the 64 characters of ASCII text at p; plain code takes
// them eight at a time, as the bytes of a word.
template <scanner_level Level>
line_marks mark_line(const Py_UCS1* p) {
#if defined(QUENDIFY_X86)
    if constexpr (Level == scanner_level::avx2) return avx2::mark_line(p);
    if constexpr (Level == scanner_level::sse2) return sse2::mark_line(p);
#endif
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    // The high bit of each byte, gathered into the low eight bits.
    constexpr std::uint64_t gather = 0x0102040810204080u;
    line_marks marks{0, 0, 0};
    for (int at = 0; at < 64; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + at, 8);
        // As in commas_and_blanks: no byte below 0x80 carries into the next.
        auto in_range = [&](unsigned first, unsigned last) {
            return (word + ones * (0x80 - first)) & ~(word + ones * (0x7f - last)) & highs;
        };
        auto bits = [&](std::uint64_t high_bits) { return ((high_bits >> 7) * gather >> 56) << at; };
        marks.low |= bits(~(word + ones * (0x7f - ' ')) & highs);
        marks.spaces |= bits(in_range(' ', ' '));
        marks.commas |= bits(in_range(',', ','));
    }
    return marks;
}

// The position after the boundary that starts at `p` (p < end).
template <class Char>
const Char* skip_line_break(const Char* p, const Char* end) {
    return (*p == '\r' && p + 1 < end && p[1] == '\n') ? p + 2 : p + 1;
}

// The lines of a view, one at a time, as str.splitlines() finds them:
// "\r\n" is one boundary, and a boundary at the very end opens no empty
// last line.
template <scanner_level Level, class Char>
class line_splitter {
public:
    line_splitter(str_view<Char> text, bool ascii)
        : data_(text.data), position_(text.data + text.start), end_(text.data + text.end), ascii_(ascii) {}

    bool next(str_view<Char>& line) {
        if (position_ >= end_) return false;
        const Char* line_break = find_break(position_);
        line = {data_, position_ - data_, line_break - data_};
        position_ = line_break < end_ ? skip_line_break(line_break, end_) : end_;
        return true;
    }

private:
    // The first boundary at or after `from`, or end_. The mask of the
    // block last read is kept, as most lines are shorter than a block.
    const Char* find_break(const Char* from) {
        for (;;) {
            if (from < block_end_) {
                std::uint64_t mask = mask_ & (~std::uint64_t{0} << (from - block_));
                if (mask != 0) return block_ + __builtin_ctzll(mask);
                from = block_end_;
            }
            if (from >= end_) return end_;
            const Char* block = from;
            std::uint64_t mask = ascii_ ? find_events<Level, scan_for::line_breaks, true>(block, end_, Char{0})
                                        : find_events<Level, scan_for::line_breaks, false>(block, end_, Char{0});
            if (mask == 0) {
                // Fewer than 64 characters are left.
                mask = events_one_by_one<scan_for::line_breaks>(block, end_ - block, Char{0});
                block_end_ = end_;
            } else {
                block_end_ = block + 64;
            }
            block_ = block;
            mask_ = mask;
            from = block;
        }
    }

    const Char* data_;
    const Char* position_;
    const Char* end_;
    bool ascii_;
    const Char* block_ = nullptr;
    const Char* block_end_ = nullptr;
    std::uint64_t mask_ = 0;
};

}  // namespace quendify

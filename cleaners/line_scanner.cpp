// The scanner level, chosen once at import.
#include "line_scanner.hpp"

#include <cstdlib>
#include <cstring>

namespace quendify {

namespace {

// Keeps the one level that with_scanner_level dispatches on: init_scanner_level stores it and
// active_scanner_level reads it back. Until then readers get scalar, which needs no vector
// instructions.
scanner_level active_level = scanner_level::scalar;

scanner_level best_level() {
#if defined(QUENDIFY_X86)
    if (__builtin_cpu_supports("avx2")) return scanner_level::avx2;
    // No test is needed: QUENDIFY_X86 is defined only for x86-64, where SSE2 is always present.
    return scanner_level::sse2;
#else
    return scanner_level::scalar;
#endif
}

}  // namespace

scanner_level active_scanner_level() { return active_level; }

bool init_scanner_level() {
    scanner_level best = best_level();
    const char* asked = std::getenv("QUENDIFY_SCANNER");
    if (asked == nullptr || *asked == '\0') {
        active_level = best;
        return true;
    }
    struct named_level {
        const char* name;
        scanner_level level;
    };
    static const named_level levels[] = {
        {"avx2", scanner_level::avx2},
        {"sse2", scanner_level::sse2},
        {"scalar", scanner_level::scalar},
    };
    for (const named_level& candidate : levels) {
        if (std::strcmp(asked, candidate.name) != 0) continue;
        // Relies on the enumerators rising from scalar to avx2: with best at sse2 (1), "avx2" (2)
        // is refused and "scalar" (0) accepted.
        if (candidate.level > best) {
            PyErr_Format(PyExc_ImportError, "QUENDIFY_SCANNER=%s: this processor has no %s", asked, asked);
            return false;
        }
        active_level = candidate.level;
        return true;
    }
    // The match is exact, so "AVX2" also ends here, with active_level unchanged.
    PyErr_Format(PyExc_ImportError, "QUENDIFY_SCANNER=%s: the levels are avx2, sse2 and scalar", asked);
    return false;
}

}  // namespace quendify

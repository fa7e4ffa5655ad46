// The keys of the string set's hash, drawn once per process.
#include "string_set.hpp"

#include "../module/ref.hpp"

namespace quendify {

namespace string_hash {

std::uint64_t keys[key_count];

}  // namespace string_hash

namespace {

// SplitMix64: spreads one seed over as many well-mixed words as needed.
std::uint64_t split_mix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

}  // namespace

bool init_string_hash() {
    static bool ready = false;
    if (ready) return true;
    // The interpreter's str hash is keyed by its per-process secret (or by
    // PYTHONHASHSEED): the set is then as hard to flood as a dict, and as
    // repeatable when the seed is fixed.
    ref seed_text = steal(PyUnicode_FromString("quendify string set"));
    if (!seed_text) return false;
    Py_hash_t seed = PyObject_Hash(seed_text.get());
    if (seed == -1) return false;
    std::uint64_t state = static_cast<std::uint64_t>(seed);
    for (std::uint64_t& key : string_hash::keys) key = split_mix(state);
    ready = true;
    return true;
}

}  // namespace quendify

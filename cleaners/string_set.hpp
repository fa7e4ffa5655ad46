// A set of exact strs, looked up by characters.
//
// The fast paths ask whether a name in a text's buffer is one of a few
// thousand strs (a class name of the module list, a name of std_modules)
// without making a str of it. The set hashes every character of a name, at
// whatever width it is stored, with keys drawn at import from the
// interpreter's own randomised str hash: names of one shape
// ("Widget00001", "Widget00002", ...) spread as well as any others, and no
// list of names chosen in advance can make the lookups collide. Should
// names collide all the same (a fixed PYTHONHASHSEED makes the keys known),
// an entry is placed at most `max_probe` slots after the home of its hash
// and a lookup looks at no more: one that would land further is refused,
// and the owner then asks the interpreter's own container instead.
#pragma once

#include "str_view.hpp"
#include "traced_vector.hpp"

#include <cstdint>
#include <cstring>

namespace quendify {

// Draws the hash keys; call once at import, before any set is built.
bool init_string_hash();

namespace string_hash {

constexpr int key_count = 34;
extern std::uint64_t keys[key_count];

// The characters 8 at a time, one byte each (all are below 256), the last
// word padded with zeros; false when a character does not fit a byte.
template <class Char>
bool next_word(const Char* chars, Py_ssize_t count, std::uint64_t& word) {
    word = 0;
    if constexpr (sizeof(Char) == 1) {
        std::memcpy(&word, chars, static_cast<std::size_t>(count));
        return true;
    } else {
        Char wide = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            wide |= chars[i];
            word |= static_cast<std::uint64_t>(chars[i] & 0xff) << (8 * i);
        }
        return wide < 0x100;
    }
}

// A hash of the characters and the length, the same at every width. Names
// whose characters all fit a byte (nearly all) are taken 8 characters to a
// word, each half of a word added to a key of its own and the two halves
// multiplied (NH, as in UMAC): one multiplication per 8 characters, none
// waiting for the one before. Others take one multiplication per
// character. Every 32 keys the sum is folded in before going on, and the
// last step spreads the bits, since the set's slot comes from the top ones.
template <class Char>
std::uint64_t of(const Char* chars, Py_ssize_t length) {
    const std::uint64_t odd = keys[1] | 1;
    std::uint64_t hash = keys[0] ^ static_cast<std::uint64_t>(length) * odd;
    std::uint64_t sum = 0;
    int index = 2;
    auto fold = [&] {
        if (++index < key_count) return;
        hash = (hash ^ sum ^ (hash >> 29)) * odd;
        sum = 0;
        index = 2;
    };
    bool bytes = true;
    for (Py_ssize_t at = 0; at < length && bytes; at += 8) {
        std::uint64_t word;
        bytes = next_word(chars + at, length - at < 8 ? length - at : 8, word);
        std::uint32_t low = static_cast<std::uint32_t>(word) + static_cast<std::uint32_t>(keys[index]);
        std::uint32_t high = static_cast<std::uint32_t>(word >> 32) + static_cast<std::uint32_t>(keys[index] >> 32);
        sum += std::uint64_t{low} * high;
        fold();
    }
    if (!bytes) {
        hash = ~keys[0] ^ static_cast<std::uint64_t>(length) * odd;
        sum = 0;
        index = 2;
        for (Py_ssize_t i = 0; i < length; ++i) {
            sum += (static_cast<std::uint64_t>(chars[i]) + 1) * keys[index];
            fold();
        }
    }
    hash = (hash ^ sum) * odd;
    return hash ^ (hash >> 32);
}

}  // namespace string_hash

// The set. Keys (ready exact strs) and their values are borrowed: the
// owner keeps them alive, and builds the set again when they may have
// changed.
class string_set {
public:
    struct entry {
        std::uint64_t hash;
        PyObject* key;  // nullptr: a free slot
        PyObject* value;
    };

    // Empties the set, with room for `count` keys.
    void reset(std::size_t count) {
        std::size_t capacity = 16;
        int bits = 4;
        while (capacity < 2 * count) {
            capacity *= 2;
            ++bits;
        }
        slots_.assign(capacity, entry{0, nullptr, nullptr});
        shift_ = 64 - bits;
        lengths_ = 0;
        size_ = 0;
    }

    std::size_t size() const { return size_; }

    // Adds `key` with `value`; a key already there keeps its first value.
    // False when the key would land too far from its home: the set cannot
    // answer for its keys then.
    bool insert(PyObject* key, PyObject* value) {
        return with_str_view(key, [&](auto view) {
            std::uint64_t hash = string_hash::of(view.data, view.size());
            std::size_t slot = home(hash);
            for (std::size_t step = 0; step <= max_probe; ++step, slot = next(slot)) {
                entry& candidate = slots_[slot];
                if (candidate.key == nullptr) {
                    candidate = {hash, key, value};
                    lengths_ |= length_bit(view.size());
                    ++size_;
                    return true;
                }
                if (candidate.hash == hash && equals_str(view, candidate.key)) return true;
            }
            return false;
        });
    }

    // The entry whose key has the `length` characters at `chars`, or
    // nullptr. Nothing was placed past a free slot, nor further than
    // max_probe from its home.
    template <class Char>
    const entry* find(const Char* chars, Py_ssize_t length) const {
        if (!(lengths_ & length_bit(length))) return nullptr;
        std::uint64_t hash = string_hash::of(chars, length);
        std::size_t slot = home(hash);
        for (std::size_t step = 0; step <= max_probe; ++step, slot = next(slot)) {
            const entry& candidate = slots_[slot];
            if (candidate.key == nullptr) return nullptr;
            if (candidate.hash == hash && equals_str(str_view<Char>{chars, 0, length}, candidate.key)) {
                return &candidate;
            }
        }
        return nullptr;
    }

private:
    // Far more than a set at most half full needs for names that are not
    // made to collide.
    static constexpr std::size_t max_probe = 64;

    // The high bits of the hash are the evenly spread ones.
    std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
    std::size_t next(std::size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
    static std::uint64_t length_bit(Py_ssize_t length) { return std::uint64_t{1} << (length < 63 ? length : 63); }

    traced_vector<entry> slots_;
    int shift_ = 60;
    std::uint64_t lengths_ = 0;  // bit n: a key of length n (63: 63 or more)
    std::size_t size_ = 0;
};

}  // namespace quendify

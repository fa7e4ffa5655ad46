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
    if constexpr (sizeof(Char) == 1) {
        word = load_bytes(chars, static_cast<std::size_t>(count));
        return true;
    } else {
        word = 0;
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
// One NH step: the halves of `word` added to the halves of `key`, and
// multiplied.
inline std::uint64_t mix_word(std::uint64_t word, std::uint64_t key) {
    std::uint32_t low = static_cast<std::uint32_t>(word) + static_cast<std::uint32_t>(key);
    std::uint32_t high = static_cast<std::uint32_t>(word >> 32) + static_cast<std::uint32_t>(key >> 32);
    return std::uint64_t{low} * high;
}

template <class Char>
std::uint64_t of_any(const Char* chars, Py_ssize_t length);

template <class Char>
inline std::uint64_t of(const Char* chars, Py_ssize_t length) {
    if constexpr (sizeof(Char) == 1) {
        // The common name, of at most two words: of_any's loop, unrolled.
        if (length <= 16) {
            const std::uint64_t odd = keys[1] | 1;
            std::uint64_t hash = keys[0] ^ static_cast<std::uint64_t>(length) * odd;
            std::uint64_t sum = 0;
            if (length > 0) sum = mix_word(load_bytes(chars, length < 8 ? length : 8), keys[2]);
            if (length > 8) sum += mix_word(load_bytes(chars + 8, static_cast<std::size_t>(length - 8)), keys[3]);
            hash = (hash ^ sum) * odd;
            return hash ^ (hash >> 32);
        }
    }
    return of_any(chars, length);
}

template <class Char>
std::uint64_t of_any(const Char* chars, Py_ssize_t length) {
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
        sum += mix_word(word, keys[index]);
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
// changed. The entries are kept in the order they were added, and the
// slots hold only a part of each entry's hash and its place among them:
// the part of the set that is read at random stays small, and names looked
// up in the order they were added (a module list and the imports that
// follow it) read the entries and their strs in order.
class string_set {
public:
    struct entry {
        PyObject* key;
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
        slots_.assign(capacity, slot{0, 0});
        entries_.clear();
        entries_.reserve(count);
        shift_ = 64 - bits;
        lengths_ = 0;
    }

    std::size_t size() const { return entries_.size(); }
    // The place of an entry among them, in the order they were added.
    std::size_t index_of(const entry* found) const { return static_cast<std::size_t>(found - entries_.data()); }

    // What insert does with a key that is there already.
    enum on_equal_key { keep, replace };

    // Adds `key` with `value`; a key already there keeps its first value,
    // or takes the new one. False when the key would land too far from its
    // home: the set cannot answer for its keys then.
    bool insert(PyObject* key, PyObject* value, on_equal_key equal_key = keep) {
        std::uint64_t hash = with_str_view(key, [](auto view) { return string_hash::of(view.data, view.size()); });
        return insert(key, value, hash, equal_key);
    }

    // insert with the key's hash (string_hash::of its characters).
    bool insert(PyObject* key, PyObject* value, std::uint64_t hash, on_equal_key equal_key) {
        return with_str_view(key, [&](auto view) {
            std::size_t at = home(hash);
            for (std::size_t step = 0; step <= max_probe; ++step, at = next(at)) {
                slot& candidate = slots_[at];
                if (candidate.place == 0) {
                    entries_.push_back({key, value});
                    candidate = {tag(hash), static_cast<std::uint32_t>(entries_.size())};
                    lengths_ |= length_bit(view.size());
                    return true;
                }
                entry& other = entries_[candidate.place - 1];
                if (candidate.tag == tag(hash) && equals_str(view, other.key)) {
                    if (equal_key == replace) other.value = value;
                    return true;
                }
            }
            return false;
        });
    }

    // The entry whose key has the `length` characters at `chars`, or
    // nullptr. Nothing was placed past a free slot, nor further than
    // max_probe from its home.
    template <class Char>
    const entry* find(const Char* chars, Py_ssize_t length) const {
        return find(chars, length, string_hash::of(chars, length));
    }

    // Where many names are looked up, their slots can be fetched ahead,
    // so that the waits for memory overlap: `hash` of each (string_hash::of
    // its characters), `prefetch` of the hashes, then `find` with them.
    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[home(hash)]); }

    // Whether the slots are too many to stay in the processor's caches, so
    // that fetching them ahead pays.
    bool large() const { return slots_.size() * sizeof(slot) > (std::size_t{256} << 10); }

    // Looks up `count` names whose slots were prefetched: the keys of the
    // entries their slots point to are fetched for all of them before any
    // is compared, so that these waits overlap too.
    template <class Char>
    void find_all(const str_view<Char>* names, const std::uint64_t* hashes, int count, const entry** found) const {
        for (int i = 0; i < count; ++i) {
            found[i] = nullptr;
            if (!(lengths_ & length_bit(names[i].size()))) continue;
            const slot& candidate = slots_[home(hashes[i])];
            if (candidate.place == 0 || candidate.tag != tag(hashes[i])) continue;
            found[i] = &entries_[candidate.place - 1];
            __builtin_prefetch(found[i]->key);
        }
        for (int i = 0; i < count; ++i) {
            // The first slot told all but a name whose key is elsewhere in
            // its probe, or one whose tag it shares with another key.
            if (found[i] != nullptr && equals_str(names[i], found[i]->key)) continue;
            found[i] = find(names[i].begin_pointer(), names[i].size(), hashes[i]);
        }
    }

    template <class Char>
    const entry* find(const Char* chars, Py_ssize_t length, std::uint64_t hash) const {
        if (!(lengths_ & length_bit(length))) return nullptr;
        std::size_t at = home(hash);
        for (std::size_t step = 0; step <= max_probe; ++step, at = next(at)) {
            const slot& candidate = slots_[at];
            if (candidate.place == 0) return nullptr;
            const entry& other = entries_[candidate.place - 1];
            if (candidate.tag == tag(hash) && equals_str(str_view<Char>{chars, 0, length}, other.key)) return &other;
        }
        return nullptr;
    }

private:
    struct slot {
        std::uint32_t tag;
        std::uint32_t place;  // the entry's index + 1; 0: a free slot
    };

    // Far more than a set at most half full needs for names that are not
    // made to collide.
    static constexpr std::size_t max_probe = 64;

    // The high bits of the hash are the evenly spread ones: they choose
    // the slot, the low ones tell entries of one slot apart.
    std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
    static std::uint32_t tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
    std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }
    static std::uint64_t length_bit(Py_ssize_t length) { return std::uint64_t{1} << (length < 63 ? length : 63); }

    traced_vector<slot> slots_;
    traced_vector<entry> entries_;
    int shift_ = 60;
    std::uint64_t lengths_ = 0;  // bit n: a key of length n (63: 63 or more)
};

}  // namespace quendify

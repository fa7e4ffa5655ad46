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
            if (length > 8) {
                // Two words: the first eight characters, and the last ones,
                // read as the eight that end the name and shifted down.
                std::uint64_t head, tail;
                std::memcpy(&head, chars, 8);
                std::memcpy(&tail, chars + length - 8, 8);
                sum = mix_word(head, keys[2]) + mix_word(tail >> (8 * (16 - length)), keys[3]);
            } else if (length > 0) {
                sum = mix_word(load_bytes(chars, static_cast<std::size_t>(length)), keys[2]);
            }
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
        // The key's characters, its length and its width (0: read the key
        // itself), so that a lookup compares them with no call on it.
        const void* key_chars;
        std::uint32_t key_length;
        std::uint32_t key_kind;
    };

    // Empties the set, with room for `count` keys: two slots a key, so
    // that a probe that finds no key (the common lookup of a name that is
    // not listed) stops within a few slots of its home, in the cache line
    // it started in; and at least `min_slots`. The memory of an earlier,
    // larger set is kept and reused.
    void reset(std::size_t count) {
        std::size_t capacity = 2 * count;
        if (capacity < min_slots) capacity = min_slots;
        slots_.assign(capacity, slot{0, 0});
        slot_count_ = capacity;
        entries_.clear();
        entries_.reserve(count);
        lengths_ = 0;
    }

    // The bytes the set holds, for an owner that keeps it between uses.
    std::size_t memory() const { return slots_.capacity() * sizeof(slot) + entries_.capacity() * sizeof(entry); }
    // Hands its memory back.
    void release_memory() {
        traced_vector<slot>().swap(slots_);
        slot_count_ = 0;
        traced_vector<entry>().swap(entries_);
        lengths_ = 0;
    }

    std::size_t size() const { return entries_.size(); }

    // What insert does with a key that is there already.
    enum on_equal_key { keep, replace };

    // Adds `key` with `value`; a key already there keeps its first value,
    // or takes the new one. False when the key would land too far from its
    // home: the set cannot answer for its keys then.
    bool insert(PyObject* key, PyObject* value, on_equal_key equal_key = keep) {
        std::uint64_t hash = with_str_view(key, [](auto view) { return string_hash::of(view.data, view.size()); });
        return insert(key, value, hash, equal_key);
    }

    // insert with the key's hash (string_hash::of its characters);
    // `index` is then the key's place among the entries.
    bool insert(PyObject* key, PyObject* value, std::uint64_t hash, on_equal_key equal_key) {
        std::size_t index;
        return insert(key, value, hash, equal_key, index);
    }
    bool insert(PyObject* key, PyObject* value, std::uint64_t hash, on_equal_key equal_key, std::size_t& index) {
        return with_str_view(
            key, [&](auto view) { return insert_chars(key, value, view.data, view.size(), hash, equal_key, index); });
    }

    // insert for a key whose `length` characters are at `chars`.
    template <class Char>
    bool insert_chars(PyObject* key, PyObject* value, const Char* chars, Py_ssize_t length, std::uint64_t hash,
                      on_equal_key equal_key, std::size_t& index) {
        std::size_t at = home(hash);
        for (std::size_t step = 0; step <= max_probe; ++step, at = next(at)) {
            slot& candidate = slots_[at];
            if (candidate.place == 0) {
                auto size = static_cast<std::uint64_t>(length);
                std::uint32_t kind = size <= UINT32_MAX ? static_cast<std::uint32_t>(sizeof(Char)) : 0;
                entries_.push_back({key, value, chars, static_cast<std::uint32_t>(size), kind});
                candidate = {tag(hash), static_cast<std::uint32_t>(entries_.size())};
                lengths_ |= length_bit(length);
                index = entries_.size() - 1;
                return true;
            }
            index = candidate.place - 1;
            entry& other = entries_[index];
            if (candidate.tag == tag(hash) && equals_str(str_view<Char>{chars, 0, length}, other.key)) {
                if (equal_key == replace) other.value = value;
                return true;
            }
        }
        return false;
    }

    const entry& at(std::size_t index) const { return entries_[index]; }

    // Whether a key of `length` characters may be there: false tells that
    // none is, without a hash.
    bool may_hold(Py_ssize_t length) const { return (lengths_ & length_bit(length)) != 0; }

    // What find_index answers for a name that is not there.
    static constexpr std::size_t none = ~std::size_t{0};

    // How a lookup tells whether the entry at an index has the name as its
    // key: by the key's characters (key_match), or by an owner's own copy
    // of them, which it hands to find_index and find_all.
    struct key_match {
        const string_set& set;
        template <class Char>
        bool equals(str_view<Char> name, std::size_t index) const {
            const entry& candidate = set.entries_[index];
            if (candidate.key_kind == sizeof(Char)) {
                return candidate.key_length == static_cast<std::uint64_t>(name.size()) &&
                       same_chars(name.begin_pointer(), static_cast<const Char*>(candidate.key_chars), name.size());
            }
            return equals_str(name, candidate.key);
        }
        void prefetch(std::size_t index) const {
            const entry& candidate = set.entries_[index];
            __builtin_prefetch(candidate.key_chars);
            // The value is read next, for the line the name becomes: its
            // head (which a block of the interpreter's small-object
            // allocator often spreads over two cache lines) and the start
            // of its characters.
            const char* value = reinterpret_cast<const char*>(candidate.value);
            __builtin_prefetch(value);
            __builtin_prefetch(value + offsetof(PyASCIIObject, state));
            __builtin_prefetch(value + sizeof(PyASCIIObject));
        }
    };

    // The index of the entry whose key has the `length` characters at
    // `chars` (whose hash is `hash`), or `none`. Nothing was placed past a
    // free slot, nor further than max_probe from its home.
    template <class Char, class Match>
    std::size_t find_index(const Char* chars, Py_ssize_t length, std::uint64_t hash, const Match& match) const {
        if (!(lengths_ & length_bit(length))) return none;
        std::size_t at = home(hash);
        for (std::size_t step = 0; step <= max_probe; ++step, at = next(at)) {
            const slot& candidate = slots_[at];
            if (candidate.place == 0) return none;
            if (candidate.tag == tag(hash) && match.equals(str_view<Char>{chars, 0, length}, candidate.place - 1)) {
                return candidate.place - 1;
            }
        }
        return none;
    }

    // Looks up `count` names whose slots were prefetched (`prefetch`): what
    // `match` reads of the entries their slots point to is fetched for all
    // of them before any is compared, so that these waits overlap too.
    template <class Char, class Match>
    void find_all(const str_view<Char>* names, const std::uint64_t* hashes, int count, std::size_t* found,
                  const Match& match) const {
        for (int i = 0; i < count; ++i) {
            found[i] = none;
            if (!(lengths_ & length_bit(names[i].size()))) continue;
            const slot& candidate = slots_[home(hashes[i])];
            if (candidate.place == 0 || candidate.tag != tag(hashes[i])) continue;
            found[i] = candidate.place - 1;
            match.prefetch(found[i]);
        }
        for (int i = 0; i < count; ++i) {
            // The first slot told all but a name whose key is elsewhere in
            // its probe, or one whose tag it shares with another key.
            if (found[i] != none && match.equals(names[i], found[i])) continue;
            found[i] = find_index(names[i].begin_pointer(), names[i].size(), hashes[i], match);
        }
    }

    // The entry whose key has the `length` characters at `chars`, or
    // nullptr.
    template <class Char>
    const entry* find(const Char* chars, Py_ssize_t length) const {
        std::size_t index = find_index(chars, length, string_hash::of(chars, length), key_match{*this});
        return index == none ? nullptr : &entries_[index];
    }

    // Where many names are looked up, their slots can be fetched ahead,
    // so that the waits for memory overlap: `hash` of each (string_hash::of
    // its characters), `prefetch` of the hashes, then `find_all` with them.
    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[home(hash)]); }

    // Whether the slots are too many to stay in the processor's caches, so
    // that fetching them ahead pays.
    bool large() const { return slots_.size() * sizeof(slot) > cached_bytes; }

private:
    struct slot {
        std::uint32_t tag;
        std::uint32_t place;  // the entry's index + 1; 0: a free slot
    };

    // Far more than a set at most half full needs for names that are not
    // made to collide.
    static constexpr std::size_t max_probe = 64;

    // About what the processor's second-level cache keeps of a table read
    // at random while the text streams past.
    static constexpr std::size_t cached_bytes = std::size_t{256} << 10;

    // Enough slots that a small set probes as little as a large one.
    static constexpr std::size_t min_slots = 16;

    // The high half of the hash, the evenly spread one, chooses the slot:
    // scaled to the number of slots (a multiplication and a shift, for a
    // table of any size); the low half tells entries of one slot apart.
    std::size_t home(std::uint64_t hash) const {
        return static_cast<std::size_t>(((hash >> 32) * static_cast<std::uint64_t>(slot_count_)) >> 32);
    }
    static std::uint32_t tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
    std::size_t next(std::size_t at) const { return at + 1 == slot_count_ ? 0 : at + 1; }
    static std::uint64_t length_bit(Py_ssize_t length) { return std::uint64_t{1} << (length < 63 ? length : 63); }

    traced_vector<slot> slots_;
    std::size_t slot_count_ = 0;  // slots_.size(), kept where a lookup reads it
    traced_vector<entry> entries_;
    std::uint64_t lengths_ = 0;  // bit n: a key of length n (63: 63 or more)
};

}  // namespace quendify

// A std::vector whose memory comes from the interpreter's allocator.
//
// The fast paths keep their bookkeeping (positions of output pieces, kept
// objects) in vectors; allocating them with PyMem_Malloc makes that memory
// part of what tracemalloc reports for a call, like the objects the generic
// path creates. Allocation failure throws std::bad_alloc, which the cleaner
// turns into MemoryError at its entry.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <vector>

namespace quendify {

template <class T>
struct interpreter_allocator {
    using value_type = T;

    interpreter_allocator() noexcept = default;
    template <class U>
    interpreter_allocator(const interpreter_allocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > PY_SSIZE_T_MAX / sizeof(T)) throw std::bad_alloc();
        void* memory = PyMem_Malloc(count * sizeof(T));
        if (memory == nullptr) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t) noexcept { PyMem_Free(memory); }

    template <class U>
    bool operator==(const interpreter_allocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using traced_vector = std::vector<T, interpreter_allocator<T>>;

}  // namespace quendify

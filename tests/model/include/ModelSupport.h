// What the model checker's interpreter lacks and the code under check uses: operator
// new and delete on its own heap, a memmove and memcpy it can follow (it has no
// library of its own to call for a length known only at run time), a UID and rand.
#pragma once

// The interpreter has no lowering for the intrinsic this builtin becomes at -O0, and a
// library that asks whether a size is a constant works either way.
#define __builtin_constant_p(x) 0

#include <genmc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
    return std::malloc(size);
}
void* operator new[](std::size_t size) {
    return std::malloc(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void* operator new(std::size_t size, std::align_val_t) {
    return std::malloc(size);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace model {

// Copies in units of `Word`: the checker reads a location only with the size it was
// written with, so arrays of pointers are copied a pointer at a time.
template <typename Word>
void MoveWords(void* to, const void* from, std::size_t size) {
    Word* out = static_cast<Word*>(to);
    const Word* in = static_cast<const Word*>(from);
    const std::size_t count = size / sizeof(Word);
    if (out < in) {
        for (std::size_t i = 0; i < count; ++i) out[i] = in[i];
    } else {
        for (std::size_t i = count; i > 0; --i) out[i - 1] = in[i - 1];
    }
}

}  // namespace model

extern "C" void* memmove(void* to, const void* from, std::size_t size) {
    const bool words = size % sizeof(uint64_t) == 0 &&
                       reinterpret_cast<uintptr_t>(to) % alignof(uint64_t) == 0 &&
                       reinterpret_cast<uintptr_t>(from) % alignof(uint64_t) == 0;
    if (words) {
        model::MoveWords<uint64_t>(to, from, size);
    } else {
        model::MoveWords<unsigned char>(to, from, size);
    }
    return to;
}

extern "C" void* memcpy(void* to, const void* from, std::size_t size) {
    return memmove(to, from, size);
}

extern "C" unsigned int getuid(void) {
    return 1000;
}

// Named by <algorithm>'s random_shuffle, which nothing here calls.
extern "C" int rand(void);
namespace std {
using ::rand;
}

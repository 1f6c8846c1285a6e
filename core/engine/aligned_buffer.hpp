// The engine's one alignment scheme: float buffers that start on a 64-byte
// cache line, and ranges carved from them that start on one too, so that no
// vector load of a packed operand or an activation row straddles two lines,
// wherever the heap puts the buffer.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace moravex::engine {

inline constexpr std::size_t kCacheLineFloats = 16;

template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{kCacheLineFloats * sizeof(float)};
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};
using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

// Hands out consecutive ranges of one aligned buffer, each rounded up to
// whole cache lines; with a null base it only measures, so that one lay-out
// function serves to size the buffer and then to carve it.
class BufferCarver {
public:
    explicit BufferCarver(float* base) : base_(base) {}

    float* take(std::size_t count) {
        float* p = here();
        used_ += (count + kCacheLineFloats - 1) / kCacheLineFloats * kCacheLineFloats;
        return p;
    }
    float* here() const { return base_ ? base_ + used_ : nullptr; }
    std::size_t used() const { return used_; }

private:
    float* base_;
    std::size_t used_ = 0;
};

}  // namespace moravex::engine

// torch's default CPU generator (PyTorch 1.13) outside torch: the mt19937
// whose whole state torch.get_rng_state() serialises, and the draw rule of
// torch's serial bernoulli_(p) kernel on a float tensor. The pipeline draws
// each batch's dropout masks here, on a copy of torch's global generator
// taken and put back under that generator's lock (default_generator.hpp),
// as if torch had drawn them one bernoulli_ call at a time.
//
// The serialised state (5,056 bytes, little-endian, no padding before state):
//   0    uint64 the_initial_seed
//   8    int32  left          draws left before the next twist, plus one
//   12   int32  seeded
//   16   uint64 next          index of the next state word
//   24   uint64 state[624]    the mt19937 words, one 32-bit word per slot
//   5016 the cached normal samples (untouched here)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace moravex::pipeline {

class TorchGenerator {
public:
    static constexpr std::size_t kStateBytes = 5056;

    // The generator in a serialised state, or nothing when `size` is not
    // torch's state size or left and next are out of the ranges torch's
    // own generator keeps them in (left + next <= 625).
    static std::optional<TorchGenerator> from_state(const std::uint8_t* state, std::size_t size);

    // The generator of mt19937 words and the two counters, as torch's engine
    // holds them; nothing when the counters are out of those ranges.
    static std::optional<TorchGenerator> from_words(std::int32_t left, std::uint64_t next, const std::uint32_t* words);

    // A generator seeded as torch.Generator().manual_seed(seed): mt19937's
    // words from the seed's low 32 bits, no output drawn yet.
    static TorchGenerator seeded(std::uint64_t seed);

    // Writes left, next and the words back into a serialised state (the
    // other fields are left as they are).
    void write_state(std::uint8_t* state) const;

    // The words and counters back, as from_words takes them.
    void store(std::int32_t& left, std::uint32_t& next, std::uint32_t* words) const;

    // mt19937's tempering: the output a state word gives.
    static std::uint32_t tempered(std::uint32_t y) {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

    // One 32-bit output, as torch's mt19937 operator().
    std::uint32_t next32() {
        if (--left_ == 0) twist();
        return tempered(words_[next_++]);
    }

    // random64: the first output in the high half, the second in the low.
    std::uint64_t random64() {
        const std::uint64_t high = next32();
        return (high << 32) | next32();
    }

    // torch's random_() on an int64 element: random64 below 2^63.
    std::int64_t random_int64() { return static_cast<std::int64_t>(random64() & ~(std::uint64_t{1} << 63)); }

    // `count` outputs drawn and left unread (made, not tempered).
    void skip(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (--left_ == 0) twist();
            ++next_;
        }
    }

    // torch.randperm(n, generator=...) as int64 (torch 1.13's serial
    // shuffle, for n below kPermutationLimit, as far as the tests hold it
    // against torch's): out[0, n) from 0 .. n - 1 in order, each position
    // i < n - 1 swapped with i + (output % (n - i)).
    static constexpr std::int64_t kPermutationLimit = std::int64_t{1} << 21;
    void permutation(std::int64_t* out, std::int64_t n);

    // bernoulli_(p) on `count` float elements in memory order: per element
    // u = (random64 & (2^53 - 1)) * 2^-53 and the value (u < p), 0 or 1.
    // `stream` is scratch for the words past the current state (see
    // torch_generator.cpp), kept by a caller that draws again and again so
    // that nothing is allocated per draw; the other form makes its own.
    void bernoulli(float* out, std::size_t count, double p, std::vector<std::uint32_t>& stream);
    void bernoulli(float* out, std::size_t count, double p);

private:
    static constexpr int kWords = 624;
    static constexpr int kShift = 397;

    TorchGenerator() = default;
    void twist();

    std::array<std::uint32_t, kWords> words_{};
    std::int32_t left_ = 1;
    std::uint32_t next_ = 0;
};

}  // namespace moravex::pipeline

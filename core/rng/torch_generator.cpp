#include "rng/torch_generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace moravex::pipeline {

namespace {

constexpr std::size_t kLeftOffset = 8;
constexpr std::size_t kNextOffset = 16;
constexpr std::size_t kWordsOffset = 24;

template <typename T>
T read_field(const std::uint8_t* state, std::size_t offset) {
    T value;
    std::memcpy(&value, state + offset, sizeof(T));
    return value;
}

template <typename T>
void write_field(std::uint8_t* state, std::size_t offset, T value) {
    std::memcpy(state + offset, &value, sizeof(T));
}

// mt19937's twist of two neighbouring words.
inline std::uint32_t twisted(std::uint32_t u, std::uint32_t v) {
    const std::uint32_t mixed = (u & 0x80000000u) | (v & 0x7fffffffu);
    return (mixed >> 1) ^ ((0u - (v & 1u)) & 0x9908b0dfu);
}

// Integer work that vectorises: clones for the wider vector sets, picked at
// load time by the CPU's features (the results are the same in every clone).
#define MORAVEX_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// Whether the 53-bit value of two outputs (the first's low 21 bits above the
// second's 32) is below the threshold's halves.
inline bool pair_below(std::uint32_t first, std::uint32_t second, std::uint32_t threshold_high,
                       std::uint32_t threshold_low) {
    const std::uint32_t high = first & 0x1fffffu;  // the bits of the 53 above the low word
    return (high < threshold_high) | ((high == threshold_high) & (second < threshold_low));
}

// `count` pairs decided on their first outputs alone; true where one ties
// with the threshold's high bits.
inline bool bernoulli_firsts(float* __restrict out, const std::uint32_t* __restrict words, std::size_t count,
                             std::uint32_t threshold_high) {
    std::uint32_t ties = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // the bits of the 53 above the low word
        const std::uint32_t high = TorchGenerator::tempered(words[2 * i]) & 0x1fffffu;
        out[i] = high < threshold_high ? 1.0f : 0.0f;
        ties |= high == threshold_high ? 1u : 0u;
    }
    return ties != 0;
}

#if defined(__x86_64__)
// Whether this CPU runs the AVX-512 forms below (asked once).
bool cpu_has_avx512f() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

// bernoulli_firsts on AVX-512 for whole vectors of sixteen pairs (`count` a
// multiple of 16): the first outputs picked from two vectors of words,
// tempered, and compared; the same decisions as the plain loop.
__attribute__((target("avx512f"))) bool bernoulli_firsts_wide(float* __restrict out,
                                                              const std::uint32_t* __restrict words,
                                                              std::size_t count, std::uint32_t threshold_high) {
    const __m512i firsts = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i high_bits = _mm512_set1_epi32(0x1fffff);
    const __m512i threshold = _mm512_set1_epi32(static_cast<int>(threshold_high));
    const __m512i b = _mm512_set1_epi32(static_cast<int>(0x9d2c5680u));
    const __m512i c = _mm512_set1_epi32(static_cast<int>(0xefc60000u));
    const __m512 ones = _mm512_set1_ps(1.0f);
    const __mmask16 all = 0xffff;  // zero-masked forms (see extend_words_aligned)
    __mmask16 ties = 0;
    for (std::size_t i = 0; i < count; i += 16) {
        const __m512i lo = _mm512_loadu_si512(words + 2 * i), hi = _mm512_loadu_si512(words + 2 * i + 16);
        __m512i y = _mm512_permutex2var_epi32(lo, firsts, hi);
        // tempered: y ^= y >> 11; y ^= (y << 7) & b; y ^= (y << 15) & c; y ^= y >> 18
        y = _mm512_xor_si512(y, _mm512_maskz_srli_epi32(all, y, 11));
        y = _mm512_ternarylogic_epi32(y, _mm512_maskz_slli_epi32(all, y, 7), b, 0x78);
        y = _mm512_ternarylogic_epi32(y, _mm512_maskz_slli_epi32(all, y, 15), c, 0x78);
        const __m512i high = _mm512_ternarylogic_epi32(y, _mm512_maskz_srli_epi32(all, y, 18), high_bits, 0x28);
        _mm512_storeu_ps(out + i, _mm512_maskz_mov_ps(_mm512_cmplt_epu32_mask(high, threshold), ones));
        ties |= _mm512_cmpeq_epi32_mask(high, threshold);
    }
    return ties != 0;
}

#endif

// out[i] = (the 53-bit value of the outputs 2i and 2i + 1 < threshold) as
// 0 or 1, the outputs read straight from the untempered words. The second
// output (the low 32 bits) decides only where the high 21 bits equal the
// threshold's, about once in two million draws: a run of pairs is decided
// on the first outputs alone, and done again in full where one ties.
MORAVEX_VECTOR_CLONES
void bernoulli_pairs(float* __restrict out, const std::uint32_t* __restrict words, std::size_t pairs,
                     std::uint32_t threshold_high, std::uint32_t threshold_low) {
    constexpr std::size_t kRun = 256;
    // whole runs on AVX-512's own code where the CPU has it (the compiler's
    // vectorised loop peels its last pairs off)
#if defined(__x86_64__)
    const bool wide = cpu_has_avx512f();
#endif
    for (std::size_t begin = 0; begin < pairs; begin += kRun) {
        const std::size_t count = pairs - begin < kRun ? pairs - begin : kRun;
        bool tie;
#if defined(__x86_64__)
        if (count == kRun && wide) {
            tie = bernoulli_firsts_wide(out + begin, words + 2 * begin, kRun, threshold_high);
        } else
#endif
        if (count == kRun) {
            tie = bernoulli_firsts(out + begin, words + 2 * begin, kRun, threshold_high);
        } else {
            tie = bernoulli_firsts(out + begin, words + 2 * begin, count, threshold_high);
        }
        if (!tie) continue;
        for (std::size_t i = begin; i < begin + count; ++i) {
            const std::uint32_t first = TorchGenerator::tempered(words[2 * i]);
            const std::uint32_t second = TorchGenerator::tempered(words[2 * i + 1]);
            out[i] = pair_below(first, second, threshold_high, threshold_low) ? 1.0f : 0.0f;
        }
    }
}

// mt19937's twist of the whole state. Each word is made from words ahead of
// it (not yet rewritten) or 227 places behind (rewritten in the first
// loop), so both loops vectorise.
MORAVEX_VECTOR_CLONES
void twist_words(std::uint32_t* p) {
    constexpr int words = 624, shift = 397;
    for (int j = 0; j < words - shift; ++j) p[j] = p[j + shift] ^ twisted(p[j], p[j + 1]);
    for (int j = words - shift; j < words - 1; ++j) p[j] = p[j + shift - words] ^ twisted(p[j], p[j + 1]);
    p[words - 1] = p[shift - 1] ^ twisted(p[words - 1], p[0]);
}

// The words that follow `stream[0, 624)` as mt19937 makes them, one whole
// state after another: stream[n] = stream[n - 227] ^ twisted(stream[n - 624],
// stream[n - 623]) for n in [624, 624 + count), twist_words's recurrence
// laid out in a line (each block of 624 is the state after one more twist).
// Nothing is read fewer than 227 places back, so the loop vectorises.
MORAVEX_VECTOR_CLONES
void extend_words(std::uint32_t* stream, std::size_t count) {
    constexpr std::size_t words = 624, shift = 397;
    for (std::size_t n = words; n < words + count; ++n) {
        stream[n] = stream[n - (words - shift)] ^ twisted(stream[n - words], stream[n - words + 1]);
    }
}

#if defined(__x86_64__)
// extend_words on a stream that starts on a 64-byte line, `count` whole
// vectors of sixteen words: each vector's words 624 back are one aligned
// load, those 623 back the same vector shifted by one word into the next
// (kept for the next vector), and each vector is stored aligned. Only the
// words 227 back cross a line. The same words as the plain loop.
__attribute__((target("avx512f"))) void extend_words_aligned(std::uint32_t* stream, std::size_t count) {
    constexpr std::size_t words = 624, shift = 397;
    const __m512i upper = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512i low_bit = _mm512_set1_epi32(1);
    const __m512i matrix = _mm512_set1_epi32(static_cast<int>(0x9908b0dfu));
    // the zero-masked forms under an all-ones mask: the plain ones start from
    // an undefined vector, which GCC 12 takes for an uninitialised read here
    const __mmask16 all = 0xffff;
    __m512i ahead = _mm512_load_si512(stream);  // stream[n - 624, n - 608)
    for (std::size_t n = words; n < words + count; n += 16) {
        const __m512i next = _mm512_load_si512(stream + n - words + 16);
        const __m512i after = _mm512_maskz_alignr_epi32(all, next, ahead, 1);  // stream[n - 623, n - 607)
        // the upper bit of the one, the lower 31 of the other
        const __m512i mixed = _mm512_ternarylogic_epi32(upper, ahead, after, 0xca);
        __m512i word = _mm512_xor_si512(_mm512_maskz_srli_epi32(all, mixed, 1),
                                        _mm512_loadu_si512(stream + n - (words - shift)));
        word = _mm512_mask_xor_epi32(word, _mm512_test_epi32_mask(after, low_bit), word, matrix);
        _mm512_store_si512(stream + n, word);
        ahead = next;
    }
}
#endif

// The stream's words past its first state: the aligned form where the CPU
// has AVX-512 and the stream and count allow it.
void extend_stream(std::uint32_t* stream, std::size_t count) {
#if defined(__x86_64__)
    if (cpu_has_avx512f() && reinterpret_cast<std::uintptr_t>(stream) % 64 == 0 && count % 16 == 0) {
        extend_words_aligned(stream, count);
        return;
    }
#endif
    extend_words(stream, count);
}

// The first 64-byte line of `buffer` (which holds 15 words more than asked for).
std::uint32_t* line_start(std::vector<std::uint32_t>& buffer) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buffer.data());
    return buffer.data() + ((64 - at % 64) % 64) / sizeof(std::uint32_t);
}

}  // namespace

std::optional<TorchGenerator> TorchGenerator::from_state(const std::uint8_t* state, std::size_t size) {
    if (size != kStateBytes) return std::nullopt;
    std::array<std::uint32_t, kWords> words;
    for (int i = 0; i < kWords; ++i) {
        // torch keeps 32-bit words in 64-bit slots and takes the low half back
        words[static_cast<std::size_t>(i)] =
            static_cast<std::uint32_t>(read_field<std::uint64_t>(state, kWordsOffset + 8 * static_cast<std::size_t>(i)));
    }
    return from_words(read_field<std::int32_t>(state, kLeftOffset), read_field<std::uint64_t>(state, kNextOffset),
                      words.data());
}

std::optional<TorchGenerator> TorchGenerator::from_words(std::int32_t left, std::uint64_t next,
                                                         const std::uint32_t* words) {
    // Reads without a twist need next < 624 whenever left >= 2.
    if (left < 1 || left > kWords || next > static_cast<std::uint64_t>(kWords + 1 - left)) return std::nullopt;
    TorchGenerator generator;
    generator.left_ = left;
    generator.next_ = static_cast<std::uint32_t>(next);
    std::copy(words, words + kWords, generator.words_.begin());
    return generator;
}

void TorchGenerator::store(std::int32_t& left, std::uint32_t& next, std::uint32_t* words) const {
    left = left_;
    next = next_;
    std::copy(words_.begin(), words_.end(), words);
}

void TorchGenerator::write_state(std::uint8_t* state) const {
    write_field<std::int32_t>(state, kLeftOffset, left_);
    write_field<std::uint64_t>(state, kNextOffset, next_);
    for (int i = 0; i < kWords; ++i) {
        write_field<std::uint64_t>(state, kWordsOffset + 8 * static_cast<std::size_t>(i),
                                   words_[static_cast<std::size_t>(i)]);
    }
}

TorchGenerator TorchGenerator::seeded(std::uint64_t seed) {
    TorchGenerator generator;
    std::uint32_t word = static_cast<std::uint32_t>(seed);
    generator.words_[0] = word;
    for (std::uint32_t j = 1; j < static_cast<std::uint32_t>(kWords); ++j) {
        word = 1812433253u * (word ^ (word >> 30)) + j;
        generator.words_[j] = word;
    }
    generator.left_ = 1;  // the first output twists
    generator.next_ = 0;
    return generator;
}

void TorchGenerator::permutation(std::int64_t* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = i;
    // n < 2^21: every remainder fits 32 bits, the same as torch's in 64
    for (std::int64_t i = 0; i + 1 < n; ++i) {
        const std::uint32_t z = next32() % static_cast<std::uint32_t>(n - i);
        std::swap(out[i], out[i + z]);
    }
}

void TorchGenerator::twist() {
    static_assert(kWords == 624 && kShift == 397, "mt19937");
    twist_words(words_.data());
    left_ = kWords;
    next_ = 0;
}

void TorchGenerator::bernoulli(float* out, std::size_t count, double p) {
    std::vector<std::uint32_t> stream;
    bernoulli(out, count, p, stream);
}

void TorchGenerator::bernoulli(float* out, std::size_t count, double p, std::vector<std::uint32_t>& stream) {
    // u < p with u = m * 2^-53 exact, so it is the integer test m < ceil(p * 2^53),
    // done in 32-bit halves (m = high 21 bits : low 32 bits) so that it vectorises.
    constexpr double kTwo53 = static_cast<double>(std::uint64_t{1} << 53);
    std::uint64_t threshold = 0;  // p <= 0 or NaN: never
    if (p * kTwo53 >= kTwo53) {
        threshold = std::uint64_t{1} << 53;  // p >= 1: always
    } else if (p > 0) {
        threshold = static_cast<std::uint64_t>(std::ceil(p * kTwo53));
    }
    const std::uint32_t threshold_high = static_cast<std::uint32_t>(threshold >> 32);
    const std::uint32_t threshold_low = static_cast<std::uint32_t>(threshold);
    // Pairs of outputs left before the next twist, read straight from the words.
    std::size_t done = std::min<std::size_t>(static_cast<std::size_t>(left_ - 1) / 2, count);
    bernoulli_pairs(out, words_.data() + next_, done, threshold_high, threshold_low);
    left_ -= static_cast<std::int32_t>(2 * done);
    next_ += static_cast<std::uint32_t>(2 * done);
    if (done == count) return;
    if (left_ + static_cast<std::int32_t>(next_) != kWords + 1) {
        // A state whose last words are not read before its twist (set by a
        // user): the element across the twist one output at a time, after
        // which the words run to the end of every state.
        const std::uint32_t first = next32();
        out[done++] = pair_below(first, next32(), threshold_high, threshold_low) ? 1.0f : 0.0f;
        if (done == count) return;
    }
    // The words from here on as one line: the current state's last (none or
    // one), then the states after one twist after another, made in runs of up
    // to kRunStates states behind the current one and read as pairs across
    // the twists. Only states of which an output is read are made, so the
    // last one made is where torch's generator stands after these draws.
    // (An epoch's masks at 1,000 points take some 320 states.)
    constexpr std::size_t kRunStates = 32;
    constexpr std::size_t state_words = kWords;
    const std::size_t words_wanted = 2 * (count - done) - (state_words - next_);
    const std::size_t states_wanted = (words_wanted + state_words - 1) / state_words;
    const std::size_t stream_words = (1 + std::min(kRunStates, states_wanted)) * state_words;
    // 4-byte words from malloc: up to 15 of them before the first line
    if (stream.size() < stream_words + 15) stream.resize(stream_words + 15);
    std::uint32_t* line = line_start(stream);
    std::copy(words_.begin(), words_.end(), line);
    std::size_t at = next_;  // the next word, in the line
    while (done < count) {
        const std::size_t left_words = 2 * (count - done) - (state_words - at);
        const std::size_t states = std::min(kRunStates, (left_words + state_words - 1) / state_words);
        extend_stream(line, states * state_words);
        const std::size_t end = (1 + states) * state_words;
        const std::size_t pairs = std::min((end - at) / 2, count - done);
        bernoulli_pairs(out + done, line + at, pairs, threshold_high, threshold_low);
        done += pairs;
        at += 2 * pairs;
        // the last state made is the current one for the next run
        std::copy(line + (end - state_words), line + end, line);
        at -= end - state_words;
    }
    std::copy(line, line + state_words, words_.begin());
    next_ = static_cast<std::uint32_t>(at);
    left_ = static_cast<std::int32_t>(state_words + 1 - at);
}

}  // namespace moravex::pipeline

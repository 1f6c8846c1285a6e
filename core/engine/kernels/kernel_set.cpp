/*
 * Picks the kernel table to run with, either the widest the CPU supports or one requested by name.
 * Both routes rest on the same two CPU checks, so a vector set is handed out by them only where
 * its instructions exist. The plain accessors make no such check.
 */
#include "engine/kernels/kernel_set.hpp"

#include <stdexcept>

namespace moravex::engine::kernels {

namespace reference {
// A const at namespace scope has internal linkage by default; extern makes this refer to the table
// defined elsewhere.
extern const KernelSet kernel_set;
}
namespace avx2 {
extern const KernelSet kernel_set;
}
namespace avx512 {
extern const KernelSet kernel_set;
}

const KernelSet& reference_kernels() { return reference::kernel_set; }
const KernelSet& avx2_kernels() { return avx2::kernel_set; }
const KernelSet& avx512_kernels() { return avx512::kernel_set; }

namespace {

bool cpu_has_avx2() {
    // Makes the feature query valid even when called during static initialization.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool cpu_has_avx512() {
    __builtin_cpu_init();
    // F for the arithmetic, VL/DQ/BW because the compiler may use them in
    // the plain loops of that set.
    return cpu_has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}

}  // namespace

const KernelSet& best_kernels() {
    // The local static is initialized on the first call, thread-safely, and later calls reuse it.
    static const KernelSet& best =
        cpu_has_avx512() ? avx512_kernels() : cpu_has_avx2() ? avx2_kernels() : reference_kernels();
    return best;
}

std::vector<std::string> supported_kernel_sets() {
    std::vector<std::string> names;
    // AVX-512 support here implies AVX2, so such a CPU lists three names.
    if (cpu_has_avx512()) names.emplace_back(avx512_kernels().name);
    if (cpu_has_avx2()) names.emplace_back(avx2_kernels().name);
    names.emplace_back(reference_kernels().name);
    return names;
}

const KernelSet& kernels_named(const std::string& name) {
    // Comparing names only reads the tables, so it is harmless for sets this CPU cannot run.
    for (const KernelSet* set : {&reference_kernels(), &avx2_kernels(), &avx512_kernels()}) {
        if (name != set->name) continue;
        const bool supported = set == &reference_kernels() || (set == &avx2_kernels() && cpu_has_avx2()) ||
                               (set == &avx512_kernels() && cpu_has_avx512());
        if (!supported) throw std::invalid_argument("this CPU cannot run the kernel set " + name);
        return *set;
    }
    throw std::invalid_argument("unknown kernel set " + name + " (avx512, avx2 or reference)");
}

}  // namespace moravex::engine::kernels

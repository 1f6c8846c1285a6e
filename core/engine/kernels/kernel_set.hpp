// The engine's kernels for one instruction set, as a table of function
// pointers. Each instruction set has files of its own (gemm_avx2.cpp,
// pointwise_avx2.cpp, ...) beside the plain scalar reference twins; the set
// is chosen once from the CPU's features, and hot loops only call through
// the table.
//
// The per-instruction-set files hold only intrinsics, plain loops and
// functions of internal linkage: an inline or template function compiled
// there with wider instructions could be the copy the linker keeps for every
// caller, which would then fault on an older CPU.
#pragma once

#include <string>
#include <vector>

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine::kernels {

// The reference set runs everywhere; the others only where the CPU has them.
const KernelSet& reference_kernels();
const KernelSet& avx2_kernels();
const KernelSet& avx512_kernels();

// The widest set this CPU supports, decided once.
const KernelSet& best_kernels();

// Names of the sets this CPU supports, the widest first.
std::vector<std::string> supported_kernel_sets();

// The set of that name; std::invalid_argument for an unknown name or one
// this CPU cannot run.
const KernelSet& kernels_named(const std::string& name);

}  // namespace moravex::engine::kernels

// _set_seed and _resolve_device.
#include "binding/host_values.hpp"
#include "docs.hpp"
#include "module_contents.hpp"
#include "rng/host_generators.hpp"

namespace moravex::single_step {

namespace {

py::object set_seed(Args& args) {
    py::object seed = args[0];
    // A zero seed returns before anything is touched, so the generators and the cuDNN flags keep
    // their state. The test is Python's ==, so 0.0 and False count as zero too.
    if (seed.equal(py::int_(0))) return py::none();
    pipeline::seed_host_generators(seed);
    py::module_ torch = binding::torch();
    torch.attr("cuda").attr("manual_seed_all")(seed);
    py::object cudnn = torch.attr("backends").attr("cudnn");
    // Both flags hold for the whole process and stay set after the call. With benchmark on, cuDNN
    // picks algorithms by timing them, which can differ between runs.
    cudnn.attr("deterministic") = true;
    cudnn.attr("benchmark") = false;
    return py::none();
}

py::object resolve_device(Args& args) {
    py::module_ torch = binding::torch();
    const bool cpu = binding::equals(args[0].attr("lower")(), "cpu");
    // Any selector but "cpu", in whatever case, asks for CUDA and quietly falls back to the CPU
    // without it.
    if (!cpu && binding::truth(torch.attr("cuda").attr("is_available")())) {
        return torch.attr("device")("cuda");
    }
    return torch.attr("device")("cpu");
}

}  // namespace

void define_seeding(py::module_& m) {
    define(m, "_set_seed", docs::kSetSeed, {{"seed", "int"}}, "None", set_seed);
    define(m, "_resolve_device", docs::kResolveDevice, {{"device_sel", "str"}}, "torch.device", resolve_device);
}

}  // namespace moravex::single_step

/*
 * Lists the tensors in order while a running offset places each directly behind the one before,
 * leaving no gaps. network.cpp looks slots up by index, so inserting or reordering an entry here
 * must be matched there.
 */
#include "engine/parameter_layout.hpp"

namespace moravex::engine {

std::vector<TensorSlot> parameter_layout(const NetworkShape& shape) {
    const int64_t C = shape.conv_channels, K = shape.kernel_size, H = shape.rnn_hidden;
    const int64_t GH = static_cast<int64_t>(shape.gates()) * H;
    const int64_t DH = shape.directions() * H;

    std::vector<TensorSlot> slots;
    std::size_t offset = 0;
    auto add = [&](std::string name, std::vector<int64_t> dims) {
        std::size_t count = 1;
        for (int64_t d : dims) count *= static_cast<std::size_t>(d);
        // Stores the offset before it advances: with C = 16 and K = 3, conv.weight takes 0 to 47
        // and conv.bias starts at 48.
        slots.push_back({std::move(name), std::move(dims), offset, count});
        offset += count;
    };
    add("conv.weight", {C, 1, K});
    add("conv.bias", {C});
    add("bn.weight", {C});
    add("bn.bias", {C});
    for (const char* suffix : {"", "_reverse"}) {
        // The empty suffix is the forward direction and is added in either case.
        if (*suffix && !shape.bidirectional) break;
        const std::string s = suffix;
        add("rnn.weight_ih_l0" + s, {GH, C});
        add("rnn.weight_hh_l0" + s, {GH, H});
        add("rnn.bias_ih_l0" + s, {GH});
        add("rnn.bias_hh_l0" + s, {GH});
    }
    add("fc.weight", {1, DH});
    add("fc.bias", {1});
    return slots;
}

}  // namespace moravex::engine

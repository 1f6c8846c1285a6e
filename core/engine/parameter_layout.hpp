// The layout of the network's flat parameter array, exactly
// as the torch module's parameters() (and so its state_dict without buffers):
//   conv.weight (C, 1, K), conv.bias (C), bn.weight (C), bn.bias (C),
//   rnn.weight_ih_l0 (G*H, C), rnn.weight_hh_l0 (G*H, H),
//   rnn.bias_ih_l0 (G*H), rnn.bias_hh_l0 (G*H),
//   [rnn.weight_ih_l0_reverse, rnn.weight_hh_l0_reverse,
//    rnn.bias_ih_l0_reverse, rnn.bias_hh_l0_reverse when D == 2],
//   fc.weight (1, D*H), fc.bias (1)
// Gate order as PyTorch stores it: LSTM i, f, g, o; GRU r, z, n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/network_shape.hpp"

namespace moravex::engine {

// One named tensor inside the flat parameter array.
struct TensorSlot {
    std::string name;            // state_dict key, e.g. "rnn.weight_hh_l0_reverse"
    std::vector<int64_t> shape;  // torch shape
    std::size_t offset;          // first float in the flat array
    std::size_t count;           // number of floats
};

// The slots of parameters() in order; their counts add up to the array size.
std::vector<TensorSlot> parameter_layout(const NetworkShape& shape);

}  // namespace moravex::engine

// The sizes of one network; the letters are the dimension key of network.hpp.
#pragma once

#include "engine/cell_type.hpp"

namespace moravex::engine {

struct NetworkShape {
    int look_back = 12;      // L
    int conv_channels = 16;  // C
    int kernel_size = 3;     // K (odd; padding K / 2 keeps the length)
    int pool_size = 2;       // P; below 2 means no pooling layer
    int rnn_hidden = 32;     // H
    CellType cell = CellType::LSTM;
    bool bidirectional = false;

    int steps() const;       // T
    int gates() const;       // G
    int directions() const;  // D
};

}  // namespace moravex::engine

// The recurrent cell of the network, with the gate order PyTorch stores:
// LSTM i, f, g, o; GRU r, z, n.
#pragma once

namespace moravex::engine {

enum class CellType { RNN, LSTM, GRU };

}  // namespace moravex::engine

/*
 * Derives the counts that size buffers and tensors.
 */
#include "engine/network_shape.hpp"

#include <stdexcept>

namespace moravex::engine {

// Rounds down: 12 steps pooled by 5 give 2.
int NetworkShape::steps() const { return pool_size >= 2 ? look_back / pool_size : look_back; }

int NetworkShape::gates() const {
    switch (cell) {
        case CellType::RNN: return 1;
        case CellType::LSTM: return 4;
        case CellType::GRU: return 3;
    }
    // Reached only by a value outside the three enumerators.
    throw std::invalid_argument("unknown cell type");
}

int NetworkShape::directions() const { return bidirectional ? 2 : 1; }

}  // namespace moravex::engine

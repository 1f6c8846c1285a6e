// The epoch loop's skeleton, one for every caller: up to `epochs` epochs,
// early stopping on the validation loss, the best state restored at the end.
// What a caller does with each epoch's losses (print them, keep them) is
// its own.
#pragma once

#include <atomic>
#include <limits>

#include "training/training_backend.hpp"

namespace moravex::pipeline {

// on_epoch(epoch, train_loss, val_loss) after each epoch (1-based); with
// patience > 0 the loop ends after `patience` epochs without improvement,
// calling on_stopped_early(epoch) first; `stop`, when given and set, ends it
// before its next epoch. Returns the epochs run.
template <class OnEpoch, class OnStoppedEarly>
long long train_with_early_stopping(TrainingBackend& backend, long long epochs, long long patience,
                                    OnEpoch&& on_epoch, OnStoppedEarly&& on_stopped_early,
                                    const std::atomic<bool>* stop = nullptr) {
    backend.save_best();  // the untrained network, until an epoch improves
    double best_val_loss = std::numeric_limits<double>::infinity();
    long long wait = 0;
    long long epoch = 0;
    while (epoch < epochs && !(stop && stop->load())) {
        const double train_loss = backend.train_epoch();
        const double val_loss = backend.validate();
        ++epoch;
        if (val_loss < best_val_loss - 1e-8) {
            best_val_loss = val_loss;
            backend.save_best();
            wait = 0;
        } else {
            ++wait;
        }
        on_epoch(epoch, train_loss, val_loss);
        backend.schedule_step();
        if (patience > 0 && wait >= patience) {
            on_stopped_early(epoch);
            break;
        }
    }
    backend.restore_best();
    return epoch;
}

}  // namespace moravex::pipeline

// The epoch loop of the ensemble's trainings: without a word, early
// stopping on the watched windows, the best state restored at the end; one
// training after the other, or several at once on threads.
#pragma once

#include <cstddef>
#include <vector>

#include "training/training_backend.hpp"

namespace moravex::automatic {

struct EpochRun {
    pipeline::TrainingBackend* backend;
    long long epochs, patience;
    long long epochs_run = 0;  // filled in
};

// With the GIL held. With workers > 1 the runs share that many threads, each
// taking the GIL for the host's part of an epoch (the engine releases it
// for the batches); Ctrl-C stops every run at its next epoch and is raised
// here, as is the first failure of a run.
void run_epochs(std::vector<EpochRun>& runs, std::size_t workers);

}  // namespace moravex::automatic

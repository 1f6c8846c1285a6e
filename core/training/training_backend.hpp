// What the epoch loop needs from a way of training: torch itself
// (torch_backend) or the fused engine on the module's own weights
// (engine_backend).
#pragma once

namespace moravex::pipeline {

class TrainingBackend {
public:
    virtual ~TrainingBackend() = default;
    virtual double train_epoch() = 0;     // mean training loss of the epoch
    virtual double validate() = 0;        // validation loss, evaluation mode
    virtual void save_best() = 0;         // snapshot of weights and buffers
    virtual void schedule_step() = 0;     // the learning-rate schedule, once per epoch
    virtual void restore_best() = 0;      // the snapshot back into the module, evaluation mode
};

}  // namespace moravex::pipeline

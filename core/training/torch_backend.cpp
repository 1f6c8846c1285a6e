/*
 * Trains through Python calls on the model, loader and optimizer of the shared setup. Training and
 * validation each set the model's mode first, so they can alternate. The best state is held apart
 * from the model until it is loaded back, so a save must come before a restore.
 */
#include "training/torch_backend.hpp"

#include <algorithm>

#include "binding/host_values.hpp"
#include "binding/signal_poll.hpp"
#include "inference/inference.hpp"

namespace moravex::pipeline {

namespace {

class TorchBackend final : public TrainingBackend {
public:
    explicit TorchBackend(const TrainingSetup& setup)
        : setup_(setup),
          clip_(binding::torch().attr("nn").attr("utils").attr("clip_grad_norm_")),
          max_norm_(binding::to_float(setup.options["gradClip"])),
          deepcopy_(py::module_::import("copy").attr("deepcopy")) {}

    double train_epoch() override {
        setup_.model.attr("train")();
        double loss_sum = 0.0;
        long long sample_sum = 0;
        for (py::handle batch : setup_.train_loader) {
            py::object xb = batch[py::int_(0)];
            py::object yb = batch[py::int_(1)];
            if (setup_.batches_to_device) {
                xb = xb.attr("to")(setup_.device);
                yb = yb.attr("to")(setup_.device);
            }
            setup_.optimizer.attr("zero_grad")();
            py::object pred = setup_.model(xb);
            py::object loss = setup_.criterion(pred, yb);
            loss.attr("backward")();
            // Clipping rescales the gradients in place, so it has to sit between backward and the
            // optimizer step.
            clip_(setup_.model.attr("parameters")(), py::arg("max_norm") = max_norm_);
            setup_.optimizer.attr("step")();
            const long long bs = xb.attr("size")(0).cast<long long>();
            // The loss is a batch mean, so it is weighted by batch size: 1.0 over 32 rows and 2.0
            // over 8 give 48 / 40 = 1.2, not 1.5.
            loss_sum += loss.attr("item")().cast<double>() * static_cast<double>(bs);
            sample_sum += bs;
            setup_.engine.training_check()();
        }
        // A loader that yields no batch gives 0 / 1 = 0.0.
        return loss_sum / static_cast<double>(std::max(sample_sum, 1LL));
    }

    double validate() override {
        setup_.model.attr("eval")();
        NoGrad no_grad;
        return setup_.criterion(setup_.model(setup_.x_val), setup_.y_val).attr("item")().cast<double>();
    }

    // state_dict returns tensors that share memory with the live weights; without the deep copy,
    // later optimizer steps would change the snapshot too.
    void save_best() override { best_state_ = deepcopy_(setup_.model.attr("state_dict")()); }

    void schedule_step() override {
        if (!setup_.scheduler.is_none()) setup_.scheduler.attr("step")();
    }

    void restore_best() override {
        setup_.model.attr("load_state_dict")(best_state_);
        setup_.model.attr("eval")();
    }

private:
    // Held by reference, so the setup must outlive this backend.
    const TrainingSetup& setup_;
    py::object clip_;
    double max_norm_;
    py::object deepcopy_;
    py::object best_state_;
};

}  // namespace

std::unique_ptr<TrainingBackend> torch_backend(const TrainingSetup& setup) {
    return std::make_unique<TorchBackend>(setup);
}

}  // namespace moravex::pipeline

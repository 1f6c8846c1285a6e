/*
 * Runs the epochs on the engine when it accepts the setup and on torch otherwise. Each epoch
 * trains, validates, records both losses, saves the weights on improvement, steps the schedule and
 * then checks patience. Running out of epochs and stopping early both end in restoring the last
 * snapshot.
 */
#include "training/training_loop.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "binding/console.hpp"
#include "binding/host_values.hpp"
#include "training/engine_backend.hpp"
#include "training/torch_backend.hpp"

namespace moravex::pipeline {

using binding::float_spec;
using binding::print_pieces;
using binding::Spec;

TrainingHistory train_network(const TrainingSetup& setup) {
    std::unique_ptr<TrainingBackend> backend = engine_backend(setup);
    if (!backend) backend = torch_backend(setup);

    py::object epochs_value = binding::to_int_object(setup.options["epochs"]);
    py::object patience_value = binding::to_int_object(setup.options["patience"]);
    const long long epochs = binding::saturated(epochs_value);
    const long long patience = binding::saturated(patience_value);
    // With 50 epochs the cadence is 5, so epochs 1, 5, 10 and so on are printed; fewer than 10
    // would give 0, an invalid modulo, hence the floor of 1.
    const long long cadence = std::max(1LL, epochs / 10);
    TrainingHistory history;
    backend->save_best();  // the untrained network, until an epoch improves
    double best_val_loss = std::numeric_limits<double>::infinity();
    long long wait = 0;
    for (long long epoch = 0; epoch < epochs; ++epoch) {
        const double train_loss = backend->train_epoch();
        const double val_loss = backend->validate();
        history.train_losses.append(train_loss);
        history.val_losses.append(val_loss);
        history.iters.append(epoch + 1);
        history.val_iters.append(epoch + 1);
        // A gain of 1e-8 or less counts as no improvement, and so does a NaN loss, because the
        // comparison is then false.
        if (val_loss < best_val_loss - 1e-8) {
            best_val_loss = val_loss;
            backend->save_best();
            wait = 0;
        } else {
            ++wait;
        }
        if ((epoch + 1) % cadence == 0 || epoch == 0) {
            print_pieces("Epoch [", Spec{py::int_(epoch + 1), ">4"}, "/", epochs_value, "]  训练损失: ",
                         float_spec(train_loss, ".6f"), "  验证损失: ", float_spec(val_loss, ".6f"));
        }
        backend->schedule_step();
        // A patience of zero or less turns early stopping off.
        if (patience > 0 && wait >= patience) {
            print_pieces("验证损失连续 ", patience_value, " 轮未改善，提前停止于第 ", epoch + 1, " 轮。");
            break;
        }
    }
    backend->restore_best();
    return history;
}

}  // namespace moravex::pipeline

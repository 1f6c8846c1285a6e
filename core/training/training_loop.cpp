/*
 * Picks a backend, then hands it to the early-stopping loop with two callbacks: one records each
 * reported epoch and prints some of them, the other prints the stop message. Both work on this
 * function's locals by reference, and the filled history is returned when the loop ends.
 */
#include "training/training_loop.hpp"

#include <algorithm>
#include <memory>

#include "binding/console.hpp"
#include "binding/host_values.hpp"
#include "training/early_stopping.hpp"
#include "training/engine_backend.hpp"
#include "training/torch_backend.hpp"

namespace moravex::pipeline {

using binding::float_spec;
using binding::print_pieces;
using binding::Spec;

TrainingHistory train_network(const TrainingSetup& setup) {
    std::unique_ptr<TrainingBackend> backend = engine_backend(setup);
    if (!backend) backend = torch_backend(setup);

    // The Python integers are kept for the printed lines; the loop itself runs on the long long
    // values.
    py::object epochs_value = binding::to_int_object(setup.options["epochs"]);
    py::object patience_value = binding::to_int_object(setup.options["patience"]);
    const long long epochs = binding::saturated(epochs_value);
    const long long patience = binding::saturated(patience_value);
    // With 200 epochs the cadence is 20, so epochs 1, 20, 40 and so on are printed. Below 10
    // epochs the division gives 0, and the minimum of 1 keeps the modulo valid.
    const long long cadence = std::max(1LL, epochs / 10);
    TrainingHistory history;
    train_with_early_stopping(
        *backend, epochs, patience,
        [&](long long epoch, double train_loss, double val_loss) {
            history.train_losses.append(train_loss);
            history.val_losses.append(val_loss);
            history.iters.append(epoch);
            history.val_iters.append(epoch);
            if (epoch % cadence == 0 || epoch == 1) {
                print_pieces("Epoch [", Spec{py::int_(epoch), ">4"}, "/", epochs_value, "]  训练损失: ",
                             float_spec(train_loss, ".6f"), "  验证损失: ", float_spec(val_loss, ".6f"));
            }
        },
        [&](long long epoch) {
            print_pieces("验证损失连续 ", patience_value, " 轮未改善，提前停止于第 ", epoch, " 轮。");
        });
    return history;
}

}  // namespace moravex::pipeline

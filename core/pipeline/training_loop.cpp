/*
 * Trains a network epoch by epoch, with early stopping on the validation loss, and leaves the best
 * weights in the module. train_network drives a Backend through a fixed cycle: train, validate,
 * snapshot on improvement, step the schedule, and restore the snapshot at the end. EngineBackend
 * does the numeric work in the fused engine on raw float buffers while torch still draws the batch
 * order and dropout masks; TorchBackend uses the module, autograd and optimizer directly, and
 * takes over when the engine's attach returns null. Both hold the setup by reference, so it must
 * outlive them.
 */
#include "training_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "binding/console.hpp"
#include "engine_bridge.hpp"
#include "host.hpp"

namespace cnnrnn::pipeline {

namespace {

using binding::float_spec;
using binding::print_pieces;
using binding::Spec;

// Turns a pending signal such as Ctrl+C into its Python exception. The GIL must be held.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// What one epoch loop needs from a way of training.
class Backend {
public:
    virtual ~Backend() = default;
    virtual double train_epoch() = 0;     // mean training loss of the epoch
    virtual double validate() = 0;        // validation loss, evaluation mode
    virtual void save_best() = 0;         // snapshot of weights and buffers
    virtual void schedule_step() = 0;     // the learning-rate schedule, once per epoch
    virtual void restore_best() = 0;      // the snapshot back into the module, evaluation mode
};

// --- torch itself: module call, autograd, torch.optim -----------------------

class TorchBackend final : public Backend {
public:
    explicit TorchBackend(const TrainingSetup& setup)
        : setup_(setup),
          torch_(pipeline::torch()),
          clip_(torch_.attr("nn").attr("utils").attr("clip_grad_norm_")),
          max_norm_(to_float(setup.options["gradClip"])),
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
            // Torch adds new gradients to those already stored, so without this the previous batch
            // would leak into the step.
            setup_.optimizer.attr("zero_grad")();
            py::object pred = setup_.model(xb);
            py::object loss = setup_.criterion(pred, yb);
            loss.attr("backward")();
            // Clipping has to sit between backward, which fills the gradients, and step, which
            // consumes them.
            clip_(setup_.model.attr("parameters")(), py::arg("max_norm") = max_norm_);
            setup_.optimizer.attr("step")();
            const long long bs = xb.attr("size")(0).cast<long long>();
            // Weights each batch mean by its size, so a short last batch counts less: means 1.0
            // over 32 samples and 2.0 over 8 give (32 + 16) / 40 = 1.2, not 1.5.
            loss_sum += loss.attr("item")().cast<double>() * static_cast<double>(bs);
            sample_sum += bs;
            check_signals();
        }
        // The divisor is at least 1, so a loader without batches yields 0.0 rather than a division
        // by zero.
        return loss_sum / static_cast<double>(std::max(sample_sum, 1LL));
    }

    double validate() override {
        // Evaluation mode turns dropout off and makes batch normalisation use its running
        // statistics; train_epoch switches back at its start.
        setup_.model.attr("eval")();
        py::object no_grad = torch_.attr("no_grad")();
        no_grad.attr("__enter__")();
        double val_loss;
        try {
            val_loss = setup_.criterion(setup_.model(setup_.x_val), setup_.y_val).attr("item")().cast<double>();
        } catch (...) {
            // Gradient tracking must be restored on the failing path too, before the exception
            // travels on.
            no_grad.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        no_grad.attr("__exit__")(py::none(), py::none(), py::none());
        return val_loss;
    }

    // The tensors of state_dict share storage with the live parameters, which the optimizer
    // updates in place; without the deep copy the snapshot would follow the training.
    void save_best() override { best_state_ = deepcopy_(setup_.model.attr("state_dict")()); }

    void schedule_step() override {
        if (!setup_.scheduler.is_none()) setup_.scheduler.attr("step")();
    }

    void restore_best() override {
        setup_.model.attr("load_state_dict")(best_state_);
        setup_.model.attr("eval")();
    }

private:
    const TrainingSetup& setup_;
    py::module_ torch_;
    py::object clip_;
    double max_norm_;
    py::object deepcopy_;
    py::object best_state_;
};

// --- the fused engine on the module's own weights ---------------------------

// The learning rate of torch's StepLR, epoch after epoch: lr * gamma at every
// multiple of step_size (the host's modulo, so a bad step size raises as it
// would there).
class StepSchedule {
public:
    // Without a scheduler active_ stays false and the rate keeps its starting value.
    StepSchedule(const py::object& scheduler, double lr) : lr_(lr) {
        if (scheduler.is_none()) return;
        active_ = true;
        step_size_ = scheduler.attr("step_size");
        gamma_ = scheduler.attr("gamma").cast<double>();
    }

    double lr() const { return lr_; }

    void step() {
        if (!active_) return;
        // Counts finished epochs. With lr 0.01, step_size 10 and gamma 0.5, epochs 1 to 10 train
        // at 0.01; the tenth call finds 10 % 10 == 0 and halves the rate, so epoch 11 starts at
        // 0.005.
        ++last_epoch_;
        PyObject* remainder = PyNumber_Remainder(py::int_(last_epoch_).ptr(), step_size_.ptr());
        if (remainder == nullptr) throw py::error_already_set();
        const bool drop = !truth(remainder);
        Py_DECREF(remainder);
        if (drop) lr_ *= gamma_;
    }

private:
    bool active_ = false;
    double lr_;
    py::object step_size_;
    double gamma_ = 1.0;
    long long last_epoch_ = 0;
};

class EngineBackend final : public Backend {
public:
    // Returns null when a condition for the engine is not met, which sends train_network to the
    // torch path. Nothing is trained or drawn here, so the fallback starts from the same state.
    static std::unique_ptr<EngineBackend> attach(const TrainingSetup& setup) {
        if (torch_path_forced(setup.options)) return nullptr;
        if (setup.device.attr("type").cast<std::string>() != "cpu") return nullptr;
        py::tuple tensors = setup.train_loader.attr("dataset").attr("tensors");
        if (tensors.size() != 2) return nullptr;
        py::object x_train = tensors[0];
        py::object y_train = tensors[1];
        // The training and validation loops read these tensors through raw float pointers, so each
        // one has to pass this test.
        for (const py::object& tensor : {x_train, y_train, setup.x_val, setup.y_val}) {
            if (!is_plain_cpu_float(tensor)) return nullptr;
        }
        if (x_train.attr("dim")().cast<int>() != 2 || setup.x_val.attr("dim")().cast<int>() != 2) return nullptr;
        const long long look_back = x_train.attr("size")(1).cast<long long>();
        if (setup.x_val.attr("size")(1).cast<long long>() != look_back) return nullptr;
        const long long windows = x_train.attr("size")(0).cast<long long>();
        // One target per window: train_epoch indexes the targets with the same row number as the
        // windows, so a shorter tensor would be read past its end.
        if (y_train.attr("numel")().cast<long long>() != windows) return nullptr;
        if (setup.y_val.attr("numel")().cast<long long>() != setup.x_val.attr("size")(0).cast<long long>())
            return nullptr;

        // train_batch takes a single dropout probability, so the two layers must agree on it.
        const double p1 = setup.model.attr("drop1").attr("p").cast<double>();
        const double p2 = setup.model.attr("drop2").attr("p").cast<double>();
        if (p1 != p2 || truth(setup.model.attr("drop1").attr("inplace"))) return nullptr;

        py::list groups = setup.optimizer.attr("param_groups");
        // adam_step receives one learning rate, one weight decay and one pair of betas for the
        // whole parameter block, which cannot express several groups.
        if (groups.size() != 1) return nullptr;
        py::dict group = groups[0];
        // Neither variant has a counterpart among the arguments of adam_step.
        if (truth(group["amsgrad"]) || truth(group["maximize"])) return nullptr;

        auto engine = EngineModel::attach(setup.model, look_back);
        if (!engine) return nullptr;
        // The constructor is private, so std::make_unique could not call it.
        return std::unique_ptr<EngineBackend>(new EngineBackend(setup, std::move(engine), x_train, y_train, p1, group));
    }

    double train_epoch() override {
        setup_.model.attr("train")();
        // A fresh iterator draws the loader's base seed, as iterating the
        // loader does; the batch sampler then yields this epoch's index lists
        // from the same generators in the same order.
        setup_.train_loader.attr("__iter__")();
        // Draws the index lists of the whole epoch before the first dropout mask is drawn.
        py::list batches = py::list(setup_.train_loader.attr("batch_sampler"));

        engine::Network& net = engine_->network();
        const int look_back = net.shape().look_back;
        const float* x_all = tensor_data<float>(x_train_);
        const float* y_all = tensor_data<float>(y_train_);
        double loss_sum = 0.0;
        long long sample_sum = 0;
        for (py::handle batch : batches) {
            py::list indices = py::reinterpret_borrow<py::list>(batch);
            const int size = static_cast<int>(indices.size());
            // Shuffled rows are copied side by side because the network reads one contiguous
            // block. With look_back 96, dataset row 5 starts at offset 480, and as second in the
            // batch it lands at offset 96.
            gather_x_.resize(static_cast<std::size_t>(size) * look_back);
            gather_y_.resize(static_cast<std::size_t>(size));
            for (int b = 0; b < size; ++b) {
                const long long row = indices[static_cast<std::size_t>(b)].cast<long long>();
                std::copy_n(x_all + row * look_back, look_back, gather_x_.data() + static_cast<std::size_t>(b) * look_back);
                gather_y_[static_cast<std::size_t>(b)] = y_all[row];
            }
            // Dropout masks drawn by torch, in the shapes and order nn.Dropout
            // draws them: after the pool (B, C, T), before the head (B, D*H).
            py::object mask1, mask2;
            const float* mask1_data = nullptr;
            const float* mask2_data = nullptr;
            // At probability 0 both mask pointers stay null and no random numbers are drawn for
            // them.
            if (dropout_p_ > 0) {
                const engine::NetworkShape& shape = net.shape();
                // The argument is the probability of keeping a value: at dropout 0.2 an entry is 1
                // with probability 0.8 and 0 otherwise.
                mask1 = empty_(py::make_tuple(size, shape.conv_channels, shape.steps())).attr("bernoulli_")(1.0 - dropout_p_);
                mask2 = empty_(py::make_tuple(size, shape.rnn_hidden * shape.directions())).attr("bernoulli_")(1.0 - dropout_p_);
                mask1_data = tensor_data<float>(mask1);
                mask2_data = tensor_data<float>(mask2);
            }
            float loss;
            {
                // The block below touches plain memory only. The mask tensors are declared outside
                // it, so their storage lives until the batch is done.
                py::gil_scoped_release release;
                loss = net.train_batch(gather_x_.data(), gather_y_.data(), size, mask1_data, mask2_data, dropout_p_);
                // Works on the gradients train_batch has just left in the network, and must
                // precede the Adam step that reads them.
                engine::clip_grad_norm(net.gradients(), engine_->slots(), max_norm_);
                engine::adam_step(net.parameters(), net.gradients(), net.parameter_count(), adam_, schedule_.lr(),
                                  weight_decay_, beta1_, beta2_, eps_);
            }
            check_signals();
            // The same weighting by batch size as in TorchBackend, which keeps the reported losses
            // comparable.
            loss_sum += static_cast<double>(loss) * size;
            sample_sum += size;
        }
        return loss_sum / static_cast<double>(std::max(sample_sum, 1LL));
    }

    double validate() override {
        setup_.model.attr("eval")();
        engine::Network& net = engine_->network();
        const int windows = static_cast<int>(setup_.x_val.attr("size")(0).cast<long long>());
        val_out_.resize(static_cast<std::size_t>(windows));
        const float* x = tensor_data<float>(setup_.x_val);
        const float* y = tensor_data<float>(setup_.y_val);
        double sum = 0.0;
        {
            py::gil_scoped_release release;
            net.predict(x, windows, val_out_.data());
            for (int i = 0; i < windows; ++i) {
                // The difference and its square are formed in float32, while the sum runs in
                // float64 so that many small terms are not lost to rounding.
                const float diff = val_out_[static_cast<std::size_t>(i)] - y[i];
                sum += static_cast<double>(diff * diff);
            }
        }
        // nn.MSELoss gives a float32 mean (NaN for an empty part).
        const float mean = windows > 0 ? static_cast<float>(sum / windows) : std::numeric_limits<float>::quiet_NaN();
        return static_cast<double>(mean);
    }

    void save_best() override {
        engine::Network& net = engine_->network();
        const std::size_t channels = static_cast<std::size_t>(net.shape().conv_channels);
        // Copies out of the network's live buffers, which later batches overwrite. The running
        // mean and variance hold one value per convolution channel.
        best_parameters_.assign(net.parameters(), net.parameters() + net.parameter_count());
        best_running_mean_.assign(net.running_mean(), net.running_mean() + channels);
        best_running_var_.assign(net.running_var(), net.running_var() + channels);
        best_batches_tracked_ = net.batches_tracked();
    }

    void schedule_step() override { schedule_.step(); }

    void restore_best() override {
        engine::Network& net = engine_->network();
        // The best state goes back into the engine's buffers first; store_to_module then passes it
        // to the module. In the reverse order the module would receive the last epoch's state.
        std::copy(best_parameters_.begin(), best_parameters_.end(), net.parameters());
        std::copy(best_running_mean_.begin(), best_running_mean_.end(), net.running_mean());
        std::copy(best_running_var_.begin(), best_running_var_.end(), net.running_var());
        net.batches_tracked() = best_batches_tracked_;
        engine_->store_to_module();
        setup_.model.attr("eval")();
    }

private:
    // Reads the hyperparameters once from the optimizer's only group. On this path the torch
    // optimizer and scheduler are never stepped: the moments live in adam_ and the learning rate
    // in schedule_.
    EngineBackend(const TrainingSetup& setup, std::unique_ptr<EngineModel> engine, py::object x_train,
                  py::object y_train, double dropout_p, const py::dict& group)
        : setup_(setup),
          engine_(std::move(engine)),
          x_train_(std::move(x_train)),
          y_train_(std::move(y_train)),
          dropout_p_(dropout_p),
          max_norm_(to_float(setup.options["gradClip"])),
          weight_decay_(group["weight_decay"].cast<double>()),
          eps_(group["eps"].cast<double>()),
          schedule_(setup.scheduler, group["lr"].cast<double>()),
          empty_(pipeline::torch().attr("empty")) {
        py::tuple betas = group["betas"];
        beta1_ = betas[0].cast<double>();
        beta2_ = betas[1].cast<double>();
        // Adam's two moment estimates start at zero, with one entry per parameter.
        adam_.exp_avg.assign(engine_->network().parameter_count(), 0.0f);
        adam_.exp_avg_sq.assign(engine_->network().parameter_count(), 0.0f);
    }

    const TrainingSetup& setup_;
    std::unique_ptr<EngineModel> engine_;
    py::object x_train_;  // (N, L) float32, the loader's dataset
    py::object y_train_;  // (N, 1) float32
    double dropout_p_;
    double max_norm_;
    double weight_decay_;
    double eps_;
    double beta1_ = 0.9;
    double beta2_ = 0.999;
    StepSchedule schedule_;
    py::object empty_;
    engine::AdamState adam_;
    std::vector<float> gather_x_;  // (B, L)
    std::vector<float> gather_y_;  // (B)
    std::vector<float> val_out_;   // (windows)
    std::vector<float> best_parameters_;
    std::vector<float> best_running_mean_;
    std::vector<float> best_running_var_;
    int64_t best_batches_tracked_ = 0;
};

}  // namespace

TrainingHistory train_network(const TrainingSetup& setup) {
    std::unique_ptr<Backend> backend = EngineBackend::attach(setup);
    if (!backend) backend = std::make_unique<TorchBackend>(setup);

    // The Python integers are kept for the printed lines, while the C++ values below control the
    // loop.
    py::object epochs_value = to_int_object(setup.options["epochs"]);
    py::object patience_value = to_int_object(setup.options["patience"]);
    const long long epochs = saturated(epochs_value);
    const long long patience = saturated(patience_value);
    // Gives about ten progress lines: 50 epochs print every 5th, and 7 epochs give 7 / 10 = 0,
    // raised to 1, so each one prints. The floor also keeps the modulo below from dividing by
    // zero.
    const long long cadence = std::max(1LL, epochs / 10);
    TrainingHistory history;
    // restore_best needs a snapshot even if no epoch runs or no validation loss counts as an
    // improvement, as with NaN, which fails the comparison below.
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
        // A gain must exceed 1e-8: after a best of 0.5, a loss of 0.499999995 still adds to wait.
        // The starting infinity lets the first finite loss through.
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
        // Comes after validation and before the stop test, so the schedule also advances in the
        // epoch that ends the training.
        backend->schedule_step();
        // A patience of zero or less turns early stopping off. With patience 3 and the best loss
        // in epoch 4, wait reaches 3 in epoch 7 and the loop ends there.
        if (patience > 0 && wait >= patience) {
            print_pieces("验证损失连续 ", patience_value, " 轮未改善，提前停止于第 ", epoch + 1, " 轮。");
            break;
        }
    }
    // Reached after a full run and after an early stop alike; the module ends with the snapshot's
    // weights, in evaluation mode.
    backend->restore_best();
    return history;
}

}  // namespace cnnrnn::pipeline

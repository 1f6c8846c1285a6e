#include "training/engine_backend.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "binding/host_values.hpp"
#include "binding/signal_poll.hpp"
#include "engine/adam.hpp"
#include "engine/clip_grad_norm.hpp"
#include "inference/inference.hpp"
#include "network/attached_engine.hpp"
#include "rng/dropout_masks.hpp"
#include "rng/loader_order.hpp"
#include "training/step_schedule.hpp"

namespace moravex::pipeline {

namespace {

bool torch_masks_forced(const py::dict& options) {
    // The reference is borrowed, so it is not released here; a missing key gives null and counts
    // as off.
    PyObject* flag = PyDict_GetItemString(options.ptr(), "_torchMasks");
    return flag != nullptr && binding::truth(flag);
}

// The rows of an epoch's batches: the index lists the batch sampler yields,
// one after the other, and where each batch ends.
struct EpochBatches {
    // Batches [5, 2] and [7] give rows 5, 2, 7 and ends 2, 3: each end is the position just past
    // its batch.
    std::vector<long long> rows;
    std::vector<std::size_t> ends;

    // `batches` is the list of index lists; an index outside the training
    // windows raises IndexError as indexing the dataset would.
    void take(const py::list& batches, long long windows) {
        rows.clear();
        ends.clear();
        for (py::handle batch : batches) {
            // PySequence_Fast returns a list or tuple itself and turns other iterables into a
            // list. The item pointers below are borrowed from it, so indices has to live through
            // the loop.
            py::object indices = py::reinterpret_steal<py::object>(PySequence_Fast(batch.ptr(), "batch is not a sequence"));
            if (!indices) throw py::error_already_set();
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(indices.ptr());
            PyObject** items = PySequence_Fast_ITEMS(indices.ptr());
            for (Py_ssize_t i = 0; i < size; ++i) {
                const long long index = PyLong_AsLongLong(items[i]);
                // -1 is both a valid index and the error return, so the pending error decides.
                if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
                // With 10 windows, -1 becomes 9 and -10 becomes 0, while -11 becomes -1 and is
                // rejected below.
                const long long row = index < 0 ? index + windows : index;  // the host's negative indexing
                if (row < 0 || row >= windows) {
                    throw py::index_error("index " + std::to_string(index) +
                                          " is out of bounds for dimension 0 with size " + std::to_string(windows));
                }
                rows.push_back(row);
            }
            // An empty batch records no end, so train_batches never runs the network on zero rows.
            if (size > 0) ends.push_back(rows.size());
        }
    }

    // The rows of a BatchSampler without drop_last: batches of `batch_size`,
    // the last one shorter.
    void split(std::size_t batch_size) {
        ends.clear();
        for (std::size_t end = batch_size; end < rows.size(); end += batch_size) ends.push_back(end);
        if (!rows.empty()) ends.push_back(rows.size());
    }
};

bool is_exactly(const py::handle& object, const py::handle& type) { return py::type::of(object).is(type); }

bool is_cpu_generator(const py::handle& generator) {
    return generator.is_none() || (is_exactly(generator, binding::torch().attr("Generator")) &&
                                   generator.attr("device").attr("type").cast<std::string>() == "cpu");
}

// The loader's epoch order drawn in C++, or nullptr when the loader is not
// torch's own DataLoader with a BatchSampler (no drop_last) over a
// RandomSampler without replacement or a SequentialSampler, in this process:
// then the batch sampler itself yields the rows.
std::unique_ptr<LoaderOrder> loader_order(const py::object& loader, long long windows, std::size_t& batch_size) {
    py::module_ data = py::module_::import("torch.utils.data");
    if (!is_exactly(loader, data.attr("DataLoader"))) return nullptr;
    if (!py::int_(0).equal(loader.attr("num_workers"))) return nullptr;
    py::object batches = loader.attr("batch_sampler");
    if (!is_exactly(batches, data.attr("BatchSampler")) || binding::truth(batches.attr("drop_last"))) return nullptr;
    // A batch larger than the data is left to the sampler, which builds its
    // list of that size first (and fails as it fails for one too large).
    py::object size = batches.attr("batch_size");
    if (!PyLong_CheckExact(size.ptr())) return nullptr;
    int overflow = 0;
    const long long size_value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (overflow != 0 || size_value < 1 || size_value > windows) return nullptr;
    batch_size = static_cast<std::size_t>(size_value);
    py::object sampler = batches.attr("sampler");
    py::object loader_generator = loader.attr("generator");
    if (!is_cpu_generator(loader_generator)) return nullptr;
    LoaderDraws draws;
    draws.loader_generator = loader_generator.is_none() ? nullptr : loader_generator.ptr();
    draws.rows = windows;
    if (is_exactly(sampler, data.attr("RandomSampler"))) {
        if (binding::truth(sampler.attr("replacement"))) return nullptr;
        py::object generator = sampler.attr("generator");
        if (!is_cpu_generator(generator)) return nullptr;
        py::object samples = sampler.attr("num_samples");
        if (!PyLong_CheckExact(samples.ptr()) || py::len(sampler.attr("data_source")) != static_cast<std::size_t>(windows))
            return nullptr;
        const long long samples_value = PyLong_AsLongLongAndOverflow(samples.ptr(), &overflow);
        if (overflow != 0 || samples_value != windows) return nullptr;  // num_samples given: the sampler's own way
        draws.shuffle = true;
        draws.sampler_generator = generator.is_none() ? nullptr : generator.ptr();
        draws.samples = samples_value;
    } else if (!is_exactly(sampler, data.attr("SequentialSampler")) ||
               py::len(sampler.attr("data_source")) != static_cast<std::size_t>(windows)) {
        return nullptr;
    }
    return std::make_unique<LoaderOrder>(draws);
}

class EngineBackend final : public TrainingBackend {
public:
    EngineBackend(const TrainingSetup& setup, std::unique_ptr<AttachedEngine> engine, py::object x_train,
                  py::object y_train, double dropout_p, const py::dict& group)
        : setup_(setup),
          engine_(std::move(engine)),
          x_train_(std::move(x_train)),
          y_train_(std::move(y_train)),
          x_all_(tensor_data<float>(x_train_)),
          y_all_(tensor_data<float>(y_train_)),
          windows_(x_train_.attr("size")(0).cast<long long>()),
          val_windows_(static_cast<int>(setup.x_val.attr("size")(0).cast<long long>())),
          dropout_p_(dropout_p),
          masks_(dropout_p, torch_masks_forced(setup.options)),
          max_norm_(binding::to_float(setup.options["gradClip"])),
          weight_decay_(group["weight_decay"].cast<double>()),
          eps_(group["eps"].cast<double>()),
          schedule_(setup.scheduler, group["lr"].cast<double>()),
          order_(loader_order(setup.train_loader, windows_, batch_size_)) {
        py::tuple betas = group["betas"];
        beta1_ = betas[0].cast<double>();
        beta2_ = betas[1].cast<double>();
    }

    double train_epoch() override {
        // The module's mode is the engine's business until the end: the
        // batches never run its forward, so it is switched to training once
        // (restore_best leaves it in evaluation mode).
        if (!training_mode_) {
            setup_.model.attr("train")();
            training_mode_ = true;
        }
        double loss_sum = 0.0;
        if (order_) {
            py::gil_scoped_release release;
            order_->draw_epoch(batches_.rows);
            batches_.split(batch_size_);
            loss_sum = train_batches();
        } else {
            // A fresh iterator draws the loader's base seed, as iterating the
            // loader does; the batch sampler then yields this epoch's index
            // lists from the same generators in the same order, all before
            // the first dropout mask.
            setup_.train_loader.attr("__iter__")();
            batches_.take(py::list(setup_.train_loader.attr("batch_sampler")), windows_);
            py::gil_scoped_release release;
            loss_sum = train_batches();
        }
        setup_.engine.training_check()();
        return loss_sum / static_cast<double>(std::max<std::size_t>(batches_.rows.size(), 1));
    }

    double validate() override {
        engine::Network& net = engine_->network();
        val_out_.resize(static_cast<std::size_t>(val_windows_));
        const float* x = tensor_data<float>(setup_.x_val);
        const float* y = tensor_data<float>(setup_.y_val);
        double sum = 0.0;
        {
            py::gil_scoped_release release;
            predict_in_chunks(net, x, val_windows_, val_out_.data());
            for (int i = 0; i < val_windows_; ++i) {
                const float diff = val_out_[static_cast<std::size_t>(i)] - y[i];
                sum += static_cast<double>(diff * diff);
            }
        }
        // nn.MSELoss gives a float32 mean (NaN for an empty part).
        const float mean =
            val_windows_ > 0 ? static_cast<float>(sum / val_windows_) : std::numeric_limits<float>::quiet_NaN();
        return static_cast<double>(mean);
    }

    // Copies are needed because later batches change the network's arrays in place. The running
    // mean and variance, one value per convolution channel, are kept apart from the parameters and
    // have to be saved with them. Adam's state and the schedule are not part of the snapshot.
    void save_best() override {
        engine::Network& net = engine_->network();
        const std::size_t channels = static_cast<std::size_t>(net.shape().conv_channels);
        best_parameters_.assign(net.parameters(), net.parameters() + net.parameter_count());
        best_running_mean_.assign(net.running_mean(), net.running_mean() + channels);
        best_running_var_.assign(net.running_var(), net.running_var() + channels);
        best_batches_tracked_ = net.batches_tracked();
    }

    // The batches that follow read their learning rate from schedule_.
    void schedule_step() override { schedule_.step(); }

    void restore_best() override {
        engine::Network& net = engine_->network();
        std::copy(best_parameters_.begin(), best_parameters_.end(), net.parameters());
        std::copy(best_running_mean_.begin(), best_running_mean_.end(), net.running_mean());
        std::copy(best_running_var_.begin(), best_running_var_.end(), net.running_var());
        net.batches_tracked() = best_batches_tracked_;
        engine_->store_to_module();
        setup_.model.attr("eval")();
        training_mode_ = false;
    }

private:
    // The epoch's batches, GIL released; returns the sum of batch loss times
    // batch size.
    double train_batches() {
        engine::Network& net = engine_->network();
        const engine::NetworkShape& shape = net.shape();
        const int look_back = shape.look_back;
        binding::SignalPoll poll(setup_.engine.training_check());
        const int features = shape.rnn_hidden * shape.directions();
        const std::size_t mask_row = static_cast<std::size_t>(shape.conv_channels) * shape.steps();
        if (masks_.active()) {
            // The whole epoch's masks in one run of the generator, batch after batch.
            epoch_masks_.resize(batches_.rows.size() * (mask_row + static_cast<std::size_t>(features)));
            masks_.draw_epoch(epoch_masks_.data(), batches_.ends, shape.conv_channels, shape.steps(), features);
        }
        double loss_sum = 0.0;
        std::size_t begin = 0;
        for (const std::size_t end : batches_.ends) {
            const int size = static_cast<int>(end - begin);
            gather_x_.resize(static_cast<std::size_t>(size) * look_back);
            gather_y_.resize(static_cast<std::size_t>(size));
            for (int b = 0; b < size; ++b) {
                const long long row = batches_.rows[begin + static_cast<std::size_t>(b)];
                std::copy_n(x_all_ + row * look_back, look_back, gather_x_.data() + static_cast<std::size_t>(b) * look_back);
                gather_y_[static_cast<std::size_t>(b)] = y_all_[row];
            }
            const float* mask1 = nullptr;
            const float* mask2 = nullptr;
            if (masks_.active()) {
                mask1 = epoch_masks_.data() + begin * (mask_row + static_cast<std::size_t>(features));
                mask2 = mask1 + static_cast<std::size_t>(size) * mask_row;
            }
            const float loss = net.train_batch(gather_x_.data(), gather_y_.data(), size, mask1, mask2, dropout_p_);
            // clip_grad_norm_ then the step: Adam scales each gradient as it reads it
            const engine::ClipFactor clip = engine::clip_factor(net.gradients(), engine_->slots(), max_norm_,
                                                                net.kernel_set());
            engine::adam_step(net.parameters(), net.gradients(), net.parameter_count(), adam_, schedule_.lr(),
                              weight_decay_, beta1_, beta2_, eps_, net.kernel_set(), clip.coefficient);
            loss_sum += static_cast<double>(loss) * size;
            begin = end;
            poll();
        }
        return loss_sum;
    }

    const TrainingSetup& setup_;
    std::unique_ptr<AttachedEngine> engine_;
    py::object x_train_;  // (N, L) float32, the loader's dataset
    py::object y_train_;  // (N, 1) float32
    const float* x_all_;  // their data, read without the GIL
    const float* y_all_;
    long long windows_;   // N
    int val_windows_;
    double dropout_p_;
    DropoutMasks masks_;
    double max_norm_;
    double weight_decay_;
    double eps_;
    double beta1_ = 0.9;
    double beta2_ = 0.999;
    StepSchedule schedule_;
    engine::AdamState adam_;
    EpochBatches batches_;
    std::vector<float> gather_x_;  // (B, L)
    std::vector<float> gather_y_;  // (B)
    std::vector<float> epoch_masks_;  // per batch: (B, C, T), then (B, D*H)
    std::size_t batch_size_ = 0;          // set with order_, so declared before it
    std::unique_ptr<LoaderOrder> order_;  // nullptr: the batch sampler yields the rows
    bool training_mode_ = false;
    std::vector<float> val_out_;   // (windows)
    std::vector<float> best_parameters_;
    std::vector<float> best_running_mean_;
    std::vector<float> best_running_var_;
    int64_t best_batches_tracked_ = 0;
};

}  // namespace

// Each test below guards something the C++ path takes for granted, and the first that fails ends
// in nullptr.
std::unique_ptr<TrainingBackend> engine_backend(const TrainingSetup& setup) {
    if (setup.engine.torch_only) return nullptr;
    if (setup.device.attr("type").cast<std::string>() != "cpu") return nullptr;
    py::tuple tensors = setup.train_loader.attr("dataset").attr("tensors");
    if (tensors.size() != 2) return nullptr;
    py::object x_train = tensors[0];
    py::object y_train = tensors[1];
    // All four tensors are later read through raw float pointers, so another dtype or device
    // cannot be accepted.
    for (const py::object& tensor : {x_train, y_train, setup.x_val, setup.y_val}) {
        if (!is_plain_cpu_float(tensor)) return nullptr;
    }
    if (x_train.attr("dim")().cast<int>() != 2 || setup.x_val.attr("dim")().cast<int>() != 2) return nullptr;
    const long long look_back = x_train.attr("size")(1).cast<long long>();
    // One network serves both parts, so their windows need the same length.
    if (setup.x_val.attr("size")(1).cast<long long>() != look_back) return nullptr;
    const long long windows = x_train.attr("size")(0).cast<long long>();
    // Targets are read as a flat array with one value per window, which a count equal to the
    // number of windows ensures.
    if (y_train.attr("numel")().cast<long long>() != windows) return nullptr;
    if (setup.y_val.attr("numel")().cast<long long>() != setup.x_val.attr("size")(0).cast<long long>()) return nullptr;

    const double p1 = setup.model.attr("drop1").attr("p").cast<double>();
    const double p2 = setup.model.attr("drop2").attr("p").cast<double>();
    // DropoutMasks holds a single rate for both masks, so the two layers have to agree. A rate of
    // 1 is refused too, as the usual scale 1 / (1 - p) has no finite value there.
    if (p1 != p2 || !(p1 >= 0 && p1 < 1) || binding::truth(setup.model.attr("drop1").attr("inplace"))) return nullptr;

    py::list groups = setup.optimizer.attr("param_groups");
    // One learning rate, weight decay and pair of betas is applied to the whole parameter array,
    // so a second group could not be honoured.
    if (groups.size() != 1) return nullptr;
    py::dict group = groups[0];
    // The adam_step call passes neither option on, so an optimizer that uses one is turned down.
    if (binding::truth(group["amsgrad"]) || binding::truth(group["maximize"])) return nullptr;

    // Attaching comes after the checks on tensors, dropout and optimizer, and can still decline
    // the model by returning null.
    auto engine = AttachedEngine::attach(setup.model, look_back, setup.engine);
    if (!engine) return nullptr;
    return std::make_unique<EngineBackend>(setup, std::move(engine), x_train, y_train, p1, group);
}

}  // namespace moravex::pipeline

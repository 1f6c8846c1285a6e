/*
 * Trains small networks on scaled windows of a series and rolls them forward from given origins.
 * set_up_member builds the windows, the network and a backend for each spec; train_members then
 * runs the epochs of all of them together and keeps the model, its scale and, where one attaches,
 * an engine. member_forecasts must repeat the scaling used in training, which is why the scale
 * travels with the member. It predicts all origins as one batch per step, through the engine or
 * else through torch.
 */
#include "member.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "binding/host_values.hpp"
#include "binding/signal_poll.hpp"
#include "epochs.hpp"
#include "inference/inference.hpp"
#include "inference/recursive_forecast.hpp"
#include "training/engine_backend.hpp"
#include "training/torch_backend.hpp"
#include "training/training_setup.hpp"

namespace moravex::automatic {

namespace {

constexpr std::size_t kFewestWindows = 8;

// The mean of the end - 1 absolute changes: 3, 5, 4 gives (2 + 1) / 2 = 1.5. The result is divided
// by later, so zero, NaN and infinity are replaced by the size of the last point, or by 1 when
// that is zero.
double mean_absolute_change(const std::vector<double>& d, std::size_t end) {
    double sum = 0.0;
    for (std::size_t i = 1; i < end; ++i) sum += std::fabs(d[i] - d[i - 1]);
    const double scale = end > 1 ? sum / static_cast<double>(end - 1) : 0.0;
    if (scale > 0.0 && std::isfinite(scale)) return scale;
    const double level = end > 0 ? std::fabs(d[end - 1]) : 0.0;
    return level > 0.0 ? level : 1.0;  // a constant series: any unit will do
}

// The array owns a copy of the values, so the caller may overwrite its buffer afterwards, as
// member_forecasts does at each step.
py::array_t<float> float_rows(const std::vector<float>& values, std::size_t rows, std::size_t columns) {
    py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

// set_up_member computes end - look_back without a sign, so an end below the look-back would wrap
// round to a huge count; this bound also leaves at least 8 windows.
std::size_t fewest_points(std::size_t look_back) { return look_back + kFewestWindows; }

namespace {

// One member between its set-up and the end of its training.
struct MemberTraining {
    TrainedMember member;
    // Held by pointer so that its address stays the same when a MemberTraining moves into a
    // vector, and declared before backend so that it is destroyed after it.
    std::unique_ptr<pipeline::TrainingSetup> setup;  // the backend reads it
    std::unique_ptr<pipeline::TrainingBackend> backend;
    long long epochs = 0, patience = 0;
};

// With the GIL held: the windows, the network of the member's seed, its
// optimiser and its loader.
MemberTraining set_up_member(const py::module_& m, const py::dict& network_options,
                             const pipeline::EngineChoice& choice, const MemberSpec& spec,
                             const std::vector<double>& d, std::size_t end) {
    const std::size_t look_back = spec.look_back;
    MemberTraining training;
    TrainedMember& member = training.member;
    member.spec = spec;
    member.scale = mean_absolute_change(d, end);

    // Window of target t: (d[t - L + i] - d[t - 1]) / scale; target (d[t] - d[t - 1]) / scale.
    const std::size_t windows = end - look_back;
    std::vector<float> x(windows * look_back);
    std::vector<float> y(windows);
    // With look_back 3 and end 5 there are two windows: d[0..2] with target d[3], and d[1..3] with
    // target d[4]. The newest input of a window is 0, since it is measured from itself.
    for (std::size_t w = 0; w < windows; ++w) {
        const std::size_t t = w + look_back;
        const double last = d[t - 1];
        for (std::size_t i = 0; i < look_back; ++i)
            x[w * look_back + i] = static_cast<float>((d[t - look_back + i] - last) / member.scale);
        y[w] = static_cast<float>((d[t] - last) / member.scale);
    }
    // 30 windows give 5 watched ones, rows 25 to 29; the floor of 1 keeps the watched set from
    // being empty when there are fewer than 6.
    const std::size_t watched = std::max<std::size_t>(1, windows / 6);

    py::module_ torch = binding::torch();
    py::object x_t = pipeline::float32_tensor(float_rows(x, windows, look_back));
    py::object y_t = pipeline::float32_tensor(float_rows(y, windows, 1));
    py::object tail = py::slice(static_cast<py::ssize_t>(windows - watched), static_cast<py::ssize_t>(windows), 1);
    py::object cpu = torch.attr("device")("cpu");

    // The member's own stream: its loader's generator and, for the initial
    // weights, torch's global one seeded with the member's seed under the
    // call's lock, right before the network is built.
    py::object generator = torch.attr("Generator")();
    generator.attr("manual_seed")(spec.seed);
    torch.attr("manual_seed")(spec.seed);
    training.setup = std::make_unique<pipeline::TrainingSetup>();
    pipeline::TrainingSetup& setup = *training.setup;
    setup.options = network_options;
    setup.engine = choice;
    setup.device = cpu;
    setup.model = pipeline::build_network(m, network_options, cpu);
    pipeline::add_optimisation(setup);
    py::object dataset = m.attr("TensorDataset")(x_t, y_t);
    setup.train_loader = m.attr("DataLoader")(dataset, py::arg("batch_size") = network_options["batchSize"],
                                              py::arg("shuffle") = true, py::arg("generator") = generator);
    setup.x_val = x_t[tail].attr("contiguous")();
    setup.y_val = y_t[tail].attr("contiguous")();
    training.backend = pipeline::engine_backend(setup);
    if (!training.backend) training.backend = pipeline::torch_backend(setup);
    training.epochs = binding::to_int(network_options["epochs"]);
    training.patience = binding::to_int(network_options["patience"]);
    return training;
}

}  // namespace

std::vector<TrainedMember> train_members(const py::module_& m, const py::dict& network_options,
                                         const pipeline::EngineChoice& choice, const std::vector<MemberSpec>& specs,
                                         const std::vector<double>& d, std::size_t end, std::size_t workers) {
    std::vector<MemberTraining> trainings;
    // Set up one after another, since each set-up seeds torch's global generator for its own
    // network; two at once would mix their draws.
    for (const MemberSpec& spec : specs) trainings.push_back(set_up_member(m, network_options, choice, spec, d, end));
    std::vector<EpochRun> runs;
    // The runs only borrow the backends, so trainings must outlive run_epochs; both vectors keep
    // the order of specs, which lets the epoch counts be matched by index.
    for (MemberTraining& t : trainings) runs.push_back({t.backend.get(), t.epochs, t.patience});
    run_epochs(runs, workers);
    for (std::size_t i = 0; i < trainings.size(); ++i) trainings[i].member.epochs_run = runs[i].epochs_run;
    std::vector<TrainedMember> members;
    for (MemberTraining& t : trainings) {
        // The backend goes first, while the setup it reads still exists; the model is a counted
        // reference and survives the setup.
        t.backend.reset();
        TrainedMember& member = t.member;
        member.model = t.setup->model;
        member.engine =
            pipeline::AttachedEngine::attach(member.model, static_cast<long long>(member.spec.look_back), choice);
        members.push_back(std::move(member));
    }
    return members;
}

// Each origin must be at least look_back and at most d.size(), as its start window is copied from
// the points just before it. No origins give an empty result.
std::vector<double> member_forecasts(TrainedMember& member, const std::vector<double>& d,
                                     const std::vector<std::size_t>& origins, std::size_t steps) {
    const std::size_t look_back = member.spec.look_back;
    const std::size_t count = origins.size();
    const std::size_t width = look_back + steps;
    const double scale = member.scale;
    // Each origin's series: its start window, then its forecasts.
    std::vector<double> series(count * width);
    for (std::size_t o = 0; o < count; ++o)
        std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(origins[o] - look_back), look_back,
                    series.begin() + static_cast<std::ptrdiff_t>(o * width));
    std::vector<float> batch(count * look_back);
    std::vector<float> outputs(count);

    // The window for a step starts at that column of the row, so from step 1 on it includes
    // earlier forecasts. It is scaled by its own last value, as the training windows were.
    auto gather = [&](std::size_t step) {
        for (std::size_t o = 0; o < count; ++o) {
            const double* window = series.data() + o * width + step;
            const double last = window[look_back - 1];
            for (std::size_t i = 0; i < look_back; ++i)
                batch[o * look_back + i] = static_cast<float>((window[i] - last) / scale);
        }
    };
    // Undoes the scaling: a last value of 100, a scale of 2 and an output of 0.5 give 101. The
    // result lands just past the current window, where the next gather reads it as the newest
    // value, so push(step) has to come before gather(step + 1).
    auto push = [&](std::size_t step) {
        for (std::size_t o = 0; o < count; ++o) {
            double* row = series.data() + o * width;
            row[step + look_back] = row[step + look_back - 1] + scale * static_cast<double>(outputs[o]);
        }
    };

    if (count > 0 && member.engine) {
        // Lasts until the end of this block, so the GIL is held again for the signal check below;
        // nothing in the loop may touch a Python object.
        py::gil_scoped_release release;
        binding::SignalPoll poll;
        for (std::size_t step = 0; step < steps; ++step) {
            gather(step);
            pipeline::predict_in_chunks(member.engine->network(), batch.data(), static_cast<long long>(count),
                                        outputs.data());
            push(step);
            poll();
        }
    } else if (count > 0) {
        pipeline::NoGrad no_grad;
        for (std::size_t step = 0; step < steps; ++step) {
            gather(step);
            py::object out = member.model(pipeline::float32_tensor(float_rows(batch, count, look_back)));
            // The network returns one row per origin; flattening makes values[o] the output for
            // origin o.
            std::vector<double> values = pipeline::as_doubles(out.attr("reshape")(-1));
            for (std::size_t o = 0; o < count; ++o) outputs[o] = static_cast<float>(values[o]);
            push(step);
        }
    }
    binding::check_signals();
    std::vector<double> forecasts(count * steps);
    // Drops the start windows: with look_back 24 and 12 steps, columns 24 to 35 of each 36-wide
    // row are kept.
    for (std::size_t o = 0; o < count; ++o)
        std::copy_n(series.begin() + static_cast<std::ptrdiff_t>(o * width + look_back), steps,
                    forecasts.begin() + static_cast<std::ptrdiff_t>(o * steps));
    return forecasts;
}

}  // namespace moravex::automatic

// One network of the ensemble: trained on windows of the seasonally adjusted
// series taken relative to their own last value and divided by the series'
// mean absolute change, so that a level or trend beyond the training range
// is no extrapolation; it learns the next change, and forecasts recursively,
// each forecast becoming the newest value of the next window.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "network/attached_engine.hpp"
#include "network/engine_choice.hpp"

namespace moravex::automatic {

namespace py = pybind11;

struct MemberSpec {
    long long seed;
    std::size_t look_back;
};

struct TrainedMember {
    MemberSpec spec;
    py::object model;       // best weights, evaluation mode
    double scale = 1.0;     // mean absolute change of the points trained on
    long long epochs_run = 0;
    std::unique_ptr<pipeline::AttachedEngine> engine;  // nullptr: forecasts through torch
};

// Each member trained on the windows that fit in d[0, end) and their next
// changes, the last sixth of them watched for early stopping (they are
// trained on too: the network for the future learns from every point).
// Each member's initial weights and batch order follow from its own seed
// alone (its networks draw no dropout masks), so with workers > 1 the
// members train at the same time on as many threads, and give the same
// networks as one after the other.
std::vector<TrainedMember> train_members(const py::module_& m, const py::dict& network_options,
                                         const pipeline::EngineChoice& choice, const std::vector<MemberSpec>& specs,
                                         const std::vector<double>& d, std::size_t end, std::size_t workers);

// steps recursive forecasts of d from each origin (origin t starts from
// d[t - look_back, t)), origin after origin, steps values each.
std::vector<double> member_forecasts(TrainedMember& member, const std::vector<double>& d,
                                     const std::vector<std::size_t>& origins, std::size_t steps);

// The fewest points a member trains on: a look-back of windows and a few more.
std::size_t fewest_points(std::size_t look_back);

}  // namespace moravex::automatic

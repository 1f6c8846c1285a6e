// The arguments every forecast of the future takes, checked the same way by
// each module that makes one: how many steps, and at which levels.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace moravex::pipeline {

namespace py = pybind11;

struct Level {
    double value;
    std::string label;  // "80" for an integral level, str(float) otherwise
};

// Any integer operator.index takes (NumPy's included; a bool is refused),
// from 1 to longest; TypeError for what is no integer, ValueError outside.
std::size_t checked_horizon(const py::object& horizon,
                            long long longest = std::numeric_limits<long long>::max());

// None: no levels; else a list of finite real numbers in (0, 100), none
// twice, else ValueError (TypeError for another container than a list).
std::vector<Level> checked_levels(const py::object& level);

}  // namespace moravex::pipeline

// Ctrl-C during long C++ work: the host runs its signal handlers only in
// PyErr_CheckSignals, with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace moravex::binding {

namespace py = pybind11;

// With the GIL held: raises what a handler raised (KeyboardInterrupt).
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// For work done with the GIL released, between two of its pieces: takes the
// GIL back to run the handlers only every few milliseconds, so a busy host
// thread costs no time per piece and Ctrl-C still lands well within a second.
class SignalPoll {
public:
    void operator()() {
        const auto now = Clock::now();
        if (now < next_) return;
        py::gil_scoped_acquire acquire;
        check_signals();
        next_ = now + kInterval;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{5};
    Clock::time_point next_ = Clock::now() + kInterval;
};

}  // namespace moravex::binding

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

// The check of one phase of a call. A call may carry poll hooks (the
// developers' option "_pollHook", for tests): a callable per phase, run
// without arguments right before each check of its phase, with the GIL held,
// so that a test can hold the phase open until its signal has come. Without
// a hook a check costs one more test of a null handle.
struct PhaseCheck {
    py::handle hook;  // borrowed from the call's choice, which outlives the phase

    void operator()() const {
        if (hook) hook();
        check_signals();
    }
};

// For work done with the GIL released, between two of its pieces: takes the
// GIL back to run the handlers only every few milliseconds, so a busy host
// thread costs no time per piece and Ctrl-C still lands well within a second.
class SignalPoll {
public:
    explicit SignalPoll(PhaseCheck check = {}) : check_(check) {}

    void operator()() {
        const auto now = Clock::now();
        if (now < next_) return;
        py::gil_scoped_acquire acquire;
        check_();
        next_ = now + kInterval;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{5};
    PhaseCheck check_;
    Clock::time_point next_ = Clock::now() + kInterval;
};

}  // namespace moravex::binding

#include "call/call_lock.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <mutex>

#include "binding/signal_poll.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

namespace {

// Each extension module links its own copy of this file, so the mutex lives
// in pybind11's shared data, which all of this library's modules see; made
// once and never freed, as calls may run until the interpreter ends.
std::recursive_timed_mutex& call_mutex() {
    static std::recursive_timed_mutex* const mutex = [] {  // first use with the GIL held
        constexpr const char* kName = "moravex.forecast_call_lock";
        auto* shared = static_cast<std::recursive_timed_mutex*>(py::get_shared_data(kName));
        if (shared == nullptr) {
            shared = new std::recursive_timed_mutex();
            py::set_shared_data(kName, shared);
        }
        return shared;
    }();
    return *mutex;
}

}  // namespace

ForecastCallLock::ForecastCallLock() {
    std::recursive_timed_mutex& mutex = call_mutex();
    if (mutex.try_lock()) return;
    for (;;) {
        bool locked = false;
        {
            py::gil_scoped_release release;
            locked = mutex.try_lock_for(std::chrono::milliseconds(20));
        }
        if (locked) return;
        binding::check_signals();
    }
}

ForecastCallLock::~ForecastCallLock() { call_mutex().unlock(); }

}  // namespace moravex::pipeline

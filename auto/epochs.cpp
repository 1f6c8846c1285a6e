#include "epochs.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "training/early_stopping.hpp"

namespace moravex::automatic {

namespace py = pybind11;

namespace {

// The epoch loop without a word. Returns the epochs run.
long long quiet_epochs(pipeline::TrainingBackend& backend, long long epochs, long long patience,
                       const std::atomic<bool>* stop = nullptr) {
    return pipeline::train_with_early_stopping(
        backend, epochs, patience, [](long long, double, double) {}, [](long long) {}, stop);
}

// The trainings on `workers` threads, each taking the GIL for the host's
// part of an epoch; the engine releases it for the batches. The calling
// thread waits with the GIL released, running the signal handlers between
// waits: Ctrl-C stops every training at its next epoch and is raised here.
void run_in_parallel(std::vector<EpochRun>& runs, std::size_t workers) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> running{0};
    std::vector<std::exception_ptr> failures(runs.size());
    auto work = [&] {
        py::gil_scoped_acquire gil;
        for (std::size_t i = next++; i < runs.size(); i = next++) {
            try {
                EpochRun& run = runs[i];
                run.epochs_run = quiet_epochs(*run.backend, run.epochs, run.patience, &stop);
            } catch (...) {
                failures[i] = std::current_exception();
                stop = true;
            }
        }
        --running;
    };
    std::vector<std::thread> threads;
    running = std::min(workers, runs.size());
    {
        py::gil_scoped_release release;
        for (std::size_t w = 0, count = running; w < count; ++w) threads.emplace_back(work);
    }
    std::exception_ptr interrupted;
    while (running > 0) {
        {
            py::gil_scoped_release release;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a poll, not a wait for the work
        }
        if (!interrupted && PyErr_CheckSignals() != 0) {
            interrupted = std::make_exception_ptr(py::error_already_set());
            stop = true;
        }
    }
    {
        py::gil_scoped_release release;
        for (std::thread& thread : threads) thread.join();
    }
    if (interrupted) std::rethrow_exception(interrupted);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace

void run_epochs(std::vector<EpochRun>& runs, std::size_t workers) {
    if (workers > 1 && runs.size() > 1) {
        run_in_parallel(runs, workers);
        return;
    }
    for (EpochRun& run : runs) run.epochs_run = quiet_epochs(*run.backend, run.epochs, run.patience);
}

}  // namespace moravex::automatic

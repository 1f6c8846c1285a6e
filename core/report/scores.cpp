/*
 * Computes the metrics of the three parts through the module's Tallimet, prints them and copies
 * them into the record dictionary. score_and_report comes first, since record_scores reads the
 * ScoredParts it returns.
 */
#include "report/scores.hpp"

#include <cmath>

#include "binding/console.hpp"
#include "binding/host_values.hpp"

namespace moravex::pipeline {

namespace {

void print_report(const char* label, const py::object& ind) {
    using binding::Spec;
    binding::print_pieces("=== ", label, "结果 ===");
    // The positions follow the name list built in score_and_report, so a change of order there has
    // to be made here too.
    auto v = [&](int i) { return Spec{ind[py::int_(i)], ".4f"}; };
    binding::print_pieces("MAE: ", v(0), "  MSE: ", v(1), "  RMSE: ", v(2), "  MAPE: ", v(3), "%  R2: ", v(4),
                          "  R: ", v(5));
}

}  // namespace

ScoredParts score_and_report(const py::module_& m, const PartValues& real, const PartValues& forecast) {
    ScoredParts parts;
    parts.real = real;
    parts.forecast = forecast;
    for (const char* name : {"MAE", "MSE", "RMSE", "MAPE", "R2", "R"}) parts.names.append(name);
    py::object tallimet = m.attr("Tallimet");
    // All three parts are scored before the first report is printed, so an error in Tallimet
    // leaves no partial report on the console.
    for (std::size_t i = 0; i < 3; ++i) parts.metrics[i] = tallimet(real[i], forecast[i], parts.names);
    const char* labels[] = {"训练集", "验证集", "测试集"};
    for (std::size_t i = 0; i < 3; ++i) print_report(labels[i], parts.metrics[i]);
    return parts;
}

void record_scores(py::dict& info, const ScoredParts& parts, const TrainingHistory& history) {
    info["YTrain"] = parts.real[0];
    info["YVal"] = parts.real[1];
    info["YTest"] = parts.real[2];
    info["foreDataTrain"] = parts.forecast[0];
    info["foreDataVal"] = parts.forecast[1];
    info["foreData"] = parts.forecast[2];
    info["indNames"] = parts.names;
    info["indTrain"] = parts.metrics[0];
    info["indVal"] = parts.metrics[1];
    info["indTest"] = parts.metrics[2];
    info["train_losses"] = history.train_losses;
    info["val_losses"] = history.val_losses;
    info["epochsRun"] = py::int_(py::len(history.train_losses));
}

long long floor_to_int(double value) {
    // Flooring comes first because the conversion to an integer cuts toward zero: -2.5 has to give
    // -3, not -2.
    PyObject* result = PyLong_FromDouble(std::floor(value));
    if (result == nullptr) throw py::error_already_set();
    // A result beyond long long, such as 1e19, makes the cast throw instead of wrapping.
    return py::reinterpret_steal<py::int_>(result).cast<long long>();
}

}  // namespace moravex::pipeline

// Which forecaster made a record, and what its network needs to forecast
// after the series: the window length, the scaler, the step rule, the floor
// and where its held-out test part starts.
#include "definitions.hpp"
#include "pipeline/host.hpp"

namespace cnnrnn::future {

namespace {

constexpr const char* kNotARecord =
    "info 必须是 Moravex 或 Moravexroll 返回的结果记录：Moravexroll 的记录含 residualScale、baselinePos、"
    "cutoffRaw、testMode，Moravex 的记录含 testIdx、timeIndexTest，两者都含 lookBack、normInfo、dataRaw";

bool has_all(const py::dict& info, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (!info.contains(key)) return false;
    }
    return true;
}

}  // namespace

ForecastRecord read_record(const py::dict& info) {
    const bool multi_step = has_all(info, {"residualScale", "baselinePos", "cutoffRaw", "testMode"});
    const bool one_step = has_all(info, {"testIdx", "timeIndexTest"});
    if (!has_all(info, {"lookBack", "normInfo", "dataRaw"}) || (!multi_step && !one_step))
        throw py::value_error(kNotARecord);

    ForecastRecord record{};
    record.look_back = pipeline::to_int(info["lookBack"]);
    if (record.look_back < 1) throw py::value_error("info 中的 lookBack 必须是正整数");
    record.norm_info = info["normInfo"];
    record.data_raw = checked_series(info["dataRaw"], record.look_back, "info['dataRaw']");
    const long long n = static_cast<long long>(py::len(record.data_raw));
    if (multi_step) {
        record.step_forecast = pipeline::StepForecast::OverBaseline;
        record.baseline_pos = pipeline::to_int(info["baselinePos"]);
        if (record.baseline_pos < -record.look_back || record.baseline_pos >= record.look_back)
            throw py::value_error("info 中的 baselinePos 必须是长度为 lookBack 的窗口中的位置");
        record.residual_scale = pipeline::to_float(info["residualScale"]);
        record.floors_at_zero = true;
        record.test_start = pipeline::to_int(info["cutoffRaw"]);
    } else {
        record.step_forecast = pipeline::StepForecast::Output;
        record.floors_at_zero = false;
        // The first test target, as a 0-based position; none: no held-out part.
        py::object positions = pipeline::numpy().attr("asarray")(info["timeIndexTest"]).attr("reshape")(-1);
        record.test_start = py::len(positions) == 0 ? n : pipeline::to_int(positions[py::int_(0)]) - 1;
    }
    // Origins need look_back real values before them.
    record.test_start = std::min(std::max(record.test_start, record.look_back), n);
    PyObject* options = PyDict_GetItemString(info.ptr(), "options");
    record.options = options != nullptr && PyDict_Check(options) ? py::reinterpret_borrow<py::object>(options)
                                                                 : py::object(py::dict());
    return record;
}

}  // namespace cnnrnn::future

#include "steps.hpp"

namespace cnnrnn::multi_step {

namespace {

constexpr const char* kInputNote =
    "测试段采用递归滚动季节基线/残差预测：默认基线为上一周期同位置；residualScale 控制 CNN-RNN "
    "残差修正强度，默认 0 最稳。";

}  // namespace

py::dict build_record(const RecordInputs& in) {
    // The 1-based positions are new arrays, apart from those the figures got.
    py::int_ one(1);
    py::dict info;
    info["options"] = in.options;
    info["lookBack"] = in.look_back;
    info["baselineMode"] = in.baseline.mode;
    info["seasonPeriod"] = in.baseline.season_period;
    info["baselinePos"] = in.baseline.position;
    info["residualScale"] = in.residual_scale;
    info["model"] = in.model;
    info["normInfo"] = in.norm_info;
    info["dataRaw"] = in.x;
    info["dataNorm"] = in.x_norm;
    info["cutoffRaw"] = in.split.cutoff_raw;
    info["trainTargetIdx"] = in.split.train_target_idx + one;
    info["valTargetIdx"] = in.split.val_target_idx + one;
    info["testTargetIdx"] = in.split.test_target_idx + one;
    pipeline::record_scores(info, in.scored, in.history);
    info["testMode"] = "recursive-residual";
    info["inputNote"] = kInputNote;
    return info;
}

}  // namespace cnnrnn::multi_step

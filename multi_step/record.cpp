/*
 * Gathers the settings, trained network, series, split positions and scores of one finished
 * multi-step call into a single Python dict. It computes no forecast itself: it reads what earlier
 * steps left in its four arguments and lets record_scores add the score entries.
 */
#include "own_steps.hpp"

namespace moravex::multi_step {

namespace {

constexpr const char* kInputNote =
    "测试段采用递归滚动季节基线/残差预测：默认基线为上一周期同位置；residualScale 控制 CNN-RNN "
    "残差修正强度，默认 0 最稳。";

}  // namespace

py::dict build_record(const pipeline::CallValues& call, const MultiStepValues& own,
                      const pipeline::TrainedNetwork& trained, const pipeline::ScoredParts& scored) {
    // The 1-based positions are new arrays, apart from those the figures got.
    py::int_ one(1);
    py::dict info;
    info["options"] = call.options;
    info["lookBack"] = call.window_length;
    info["baselineMode"] = own.baseline.mode;
    info["seasonPeriod"] = own.baseline.season_period;
    info["baselinePos"] = own.baseline.position;
    info["residualScale"] = own.residual_scale;
    info["model"] = trained.model;
    info["normInfo"] = call.norm_info;
    info["dataRaw"] = call.x;
    info["dataNorm"] = call.x_norm;
    info["cutoffRaw"] = own.split.cutoff_raw;
    // The stored target indices count from 0, so a target at index 0 is reported as 1; cutoff_raw
    // above goes in unshifted.
    info["trainTargetIdx"] = own.split.train_target_idx + one;
    info["valTargetIdx"] = own.split.val_target_idx + one;
    info["testTargetIdx"] = own.split.test_target_idx + one;
    pipeline::record_scores(info, scored, trained.history);
    info["testMode"] = "recursive-residual";
    info["inputNote"] = kInputNote;
    return info;
}

}  // namespace moravex::multi_step

// The documentation texts of the module Moravexahead.
#pragma once

namespace moravex::future::docs {

// Docstrings kept apart from the code that registers them: the module macro and the function
// definitions take these pointers, and inline lets several source files include the header and
// share one definition.
inline constexpr const char* kModule =
    "\n"
    "CNN-RNN 混合时间序列未来多步预测函数。\n"
    "\n"
    "用 Moravex 或 Moravexroll 训练好的网络和结果记录，从序列末尾向后递归预测；\n"
    "可选的预测区间来自最终测试段上滚动起点的分割共形校准（split-conformal）。\n";

// The intervals come from the forecast's lo- keys, so a forecast without them is drawn as history
// and prediction only.
inline constexpr const char* kSaveFutureFigure = "保存未来预测图：历史数据、未来预测与预测区间。";

// The calibration rules stated here mirror conformal_half_widths and nest_levels, so change them
// together. With 9 errors at a step, level 80 takes the 8th smallest, while level 95 needs the
// 10th and borrows from the last calibrated step.
inline constexpr const char* kMoravexahead =
    "CNN-RNN 混合时间序列未来多步递归预测函数。\n"
    "\n"
    "    model、info 为 Moravex 或 Moravexroll 返回的网络和结果记录（也可以是\n"
    "    torch.save / torch.load 之后的对象），不重新训练。\n"
    "    从序列最后 lookBack 个真实值出发，用记录中的归一化参数递归预测 horizon 步：\n"
    "    Moravexroll 记录每步为基线值加 residualScale 倍的网络残差输出；\n"
    "    Moravex 记录每步直接取网络输出作为下一个归一化值。结果还原到原始尺度，\n"
    "    并沿用各自预测函数的非负截断（Moravexroll：序列全部非负时截断为 0）。\n"
    "\n"
    "    data 不为 None 时，从这段更新或更长的同一序列末尾开始预测（同一网络与归一化参数）。\n"
    "    level 为 (0, 100) 内的置信水平列表，例如 [80, 95]：在记录自身序列的最终测试段\n"
    "    （验证段不参与，它已用于选择最佳轮次和残差强度）的每个起点递归预测 horizon 步，\n"
    "    每一步取绝对误差的有限样本校正分位数（第 ceil((n+1)*level/100) 小的误差）作为\n"
    "    区间半宽；误差不足的步沿用能够校准的最远一步的分位数，并发出 RuntimeWarning；\n"
    "    各水平按从低到高嵌套：更高水平的半宽在每一步都不小于较低水平的半宽；\n"
    "    没有任何一步能够校准时抛出 ValueError。\n"
    "\n"
    "    返回字典：step（1..horizon）、position（序列之后的 1 起位置）、yhat，\n"
    "    以及每个 level 的 lo-<level> 和 hi-<level>。记录的 options 中 figflag=True 时，\n"
    "    保存 figure/图6-未来预测.png，图像保持打开。\n"
    "    ";

}  // namespace moravex::future::docs

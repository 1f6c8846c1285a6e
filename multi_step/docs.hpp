// The documentation texts of the module Moravexroll.
#pragma once

namespace moravex::multi_step::docs {

inline constexpr const char* kModule =
    "\n"
    "CNN-RNN 混合时间序列多步递归预测函数。\n"
    "\n"
    "训练/验证段仍然用滑动窗口直接监督；\n"
    "测试段采用递归滚动预测：前一步预测值会作为后一步输入。\n";

inline constexpr const char* kValidateInputs = "在单步版基础上，再检查多步递归所需的切分条件。";
inline constexpr const char* kSaveRecursiveTestFigure = "保存多步递归预测图。";
// The chosen strength multiplies the network's output before the baseline is added, so at 0 a
// forecast is the baseline alone.
inline constexpr const char* kResolveResidualScale = "根据验证集自动选择残差修正强度，避免多步递归时过度修正。";

// Bound as the docstring of Moravexroll by define_public_function; the indentation is part of the
// text.
inline constexpr const char* kMoravexroll =
    "CNN-RNN 混合时间序列多步递归预测函数。\n"
    "\n"
    "    options 中 figflag=True 时，运行主程序会弹出全部结果图，并同步保存到\n"
    "    figure 文件夹；设为 False 时不绘图，也不保存图片。\n"
    "    ";

}  // namespace moravex::multi_step::docs

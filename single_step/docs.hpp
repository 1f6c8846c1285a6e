// The documentation texts of the module Moravex.
#pragma once

namespace moravex::single_step::docs {

// Handed to MORAVEX_MODULE in module.cpp as the module's documentation; the line breaks and
// indents inside the literals are part of the text.
inline constexpr const char* kModule =
    "\n"
    "CNN-RNN 混合时间序列单步预测的快速实现函数。\n"
    "\n"
    "这个版本面向“有序的一维时间序列”：\n"
    "    1) 用 lookBack 构造滑动窗口；\n"
    "    2) 按时间顺序切分为训练集、验证集、最终测试集；\n"
    "    3) 仅使用训练集拟合归一化参数，避免数据泄露；\n"
    "    4) 用 1D CNN 提取局部变化，再交给 LSTM / GRU / BiLSTM 做时序建模；\n"
    "    5) 自动弹出并保存收敛图、拟合图、误差图和指标对比图。\n";

// Unlike the function texts, which go through define, this one is stored as __doc__ in the class
// namespace in network_class.cpp.
inline constexpr const char* kNetwork = "Conv1d -> BN -> ReLU -> Pool -> Dropout -> RNN/LSTM/GRU -> FC。";
inline constexpr const char* kSetSeed = "固定随机种子，尽量保证结果可复现。";
inline constexpr const char* kResolveDevice = "解析 deviceSel，GPU 不可用时自动回退。";
inline constexpr const char* kValidateInputs = "检查输入与关键参数。";
inline constexpr const char* kBuildWindows = "把一维时间序列转成监督学习窗口。";
inline constexpr const char* kSplitIndices = "按时间顺序切分窗口样本。";
inline constexpr const char* kFitNorm = "只使用训练段拟合归一化参数。";
inline constexpr const char* kInverseNorm = "把归一化结果还原回原始尺度。";
inline constexpr const char* kSaveLossFigure = "保存收敛曲线。";
inline constexpr const char* kSaveForecastFigure = "保存真实值/预测值对比图和相对误差图。";
inline constexpr const char* kSaveMetricsFigure = "保存三段数据的指标对比图。";

// The four leading spaces on the later lines belong to the string, as in an indented Python
// docstring; Python's inspect.getdoc strips such common indentation when it shows the text.
inline constexpr const char* kMoravex =
    "CNN-RNN 混合时间序列单步预测函数。\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    data : Iterable\n"
    "        一维有序时间序列。\n"
    "    options : Dict, optional\n"
    "        参数字典，可不传；不传时使用默认值。\n"
    "        其中 figflag=True 时，运行主程序会弹出全部结果图，并同步保存到\n"
    "        figure 文件夹；设为 False 时不绘图，也不保存图片。\n"
    "    ";

}  // namespace moravex::single_step::docs

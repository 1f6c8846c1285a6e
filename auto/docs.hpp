// The documentation texts of the module Moravexauto.
#pragma once

namespace moravex::automatic::docs {

// Adjacent literals join into one string, so each line needs its own \n.
inline constexpr const char* kModule =
    "\n"
    "CNN-RNN 混合时间序列自动预测函数。\n"
    "\n"
    "从一条序列直接得到它的未来：自动选择季节周期、统计部分（平滑的水平、趋势与季节）\n"
    "和网络修正的强度，训练一组网络，用滚动起点的重新拟合校准嵌套的预测区间。\n";

// Users read this text at run time, and nothing ties it to the code: the defaults it quotes must
// be changed together with default_options, and the bounds with checked_options, which also sets
// upper limits such as 64 for members, refits and workers. The final forecast it describes is
// statistical + strength × (network − statistical): with 100 from the statistical part, 110 from
// the network and strength 0.5, the result is 105, and strength 0 leaves 100.
inline constexpr const char* kMoravexauto =
    "CNN-RNN 混合时间序列自动预测函数。\n"
    "\n"
    "    data 为一维序列（至少 4 个点），horizon 为预测步数（任何 operator.index 接受的整数，\n"
    "    布尔值除外），level 为 (0, 100) 内的置信水平列表，例如 [80, 95]。\n"
    "    季节周期取 options['seasonPeriod']，未给出时由去趋势序列的自相关检验得到（越过 Bartlett 界，\n"
    "    或越过白噪声界且相关至少 0.55、季节模式占去趋势方差 80 %；无显著周期为 1）；\n"
    "    季节用经典分解去除（比值拟合更好的正序列取比值，否则取差值）。统计部分为季节调整后序列的\n"
    "    Theta、阻尼趋势、Holt 线性趋势、简单指数平滑、水平、逐期变化或二阶差分（无常数项）的\n"
    "    自回归，或简单指数平滑、阻尼趋势与 Theta 的平均；\n"
    "    网络以窗口相对自身末值的变化为输入、学习下一步变化，\n"
    "    递归预测，多个种子的网络取中位数；最终预测为 统计 + 强度 ×（网络 − 统计）。\n"
    "    统计部分与强度（0 即纯统计预测）按滚动起点上整个 horizon 的误差选择：每个重新拟合点只用\n"
    "    之前的数据拟合，再从其后每个起点只用起点之前的数据预测；最近 12 个起点的一步误差明显偏向\n"
    "    一侧（如水平突变之后）时只按这些起点重新选择。最终的网络与参数用全部数据拟合。\n"
    "    区间：每步一个尺度（该步平均绝对误差，不小于更近的步），各水平取各步缩放误差合并后的\n"
    "    有限样本校正分位数（校正按起点数计，一个起点的各步是同一条路径），因此更高的水平在每一步\n"
    "    都不会更窄；正序列的误差先除以起点处水平的 p 次方（p 为 log|变化| 对 log 水平的斜率，\n"
    "    限于 [0, 1]）；误差来自整个方法（每段起点用其他段选出的候选预测），并多一段更早的重新拟合\n"
    "    只用于校准。数据不足以支持的水平不给出，原因写在 info['fallback'] 中，点预测照常给出。\n"
    "\n"
    "    options 的键：seasonPeriod（None 或正整数）、lookBack（None 或整数 >= 2）、\n"
    "    residualStrength（None 即自动选择，或 [0, 1] 内的网络修正强度）、\n"
    "    members（网络个数，默认 3）、refits（滚动重新拟合次数，默认 3）、seed（默认 42）、\n"
    "    epochs（默认 40）、patience（默认 10）、workers（同时训练网络的线程数，默认 1，\n"
    "    结果与 1 相同）、figflag（默认 False）；其他键报错。\n"
    "\n"
    "    返回 (future, info)：future 为字典 step、position、yhat 及每个 level 的 lo-<level>、\n"
    "    hi-<level>；info 记录所选的季节、look-back、趋势处理、候选及其滚动起点得分、网络成员、\n"
    "    每步的校准误差、支持的水平与回退原因。不打印任何内容；figflag=True 时保存\n"
    "    figure/图6-未来预测.png，图像保持打开。\n"
    "    ";

}  // namespace moravex::automatic::docs

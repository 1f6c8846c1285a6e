"""CNN-RNN 混合时间序列单步预测的快速实现函数。"""
import copy
import os
import random
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple

import matplotlib.pyplot as plt
import numpy as np
import torch
import torch.nn as nn
import torch.optim as optim
from sklearn.preprocessing import MinMaxScaler
from torch.utils.data import DataLoader, TensorDataset

from Tallimet import Tallimet as Tallimet

@dataclass
class _NormInfo:
    enabled: bool
    scaler: Optional[MinMaxScaler]

class _CNNRNNForecast(nn.Module):
    """Conv1d -> BN -> ReLU -> Pool -> Dropout -> RNN/LSTM/GRU -> FC。"""

    conv: nn.Conv1d
    bn: nn.BatchNorm1d
    relu: nn.ReLU
    use_pool: bool
    # set only when use_pool is true (pool_size >= 2)
    pool: nn.MaxPool1d
    drop1: nn.Dropout
    # nn.RNN, nn.LSTM or nn.GRU, after network_type
    rnn: nn.RNNBase
    drop2: nn.Dropout
    fc: nn.Linear
    def __init__(
        self,
        conv_channels: int,
        kernel_size: int,
        pool_size: int,
        rnn_hidden: int,
        network_type: str,
        dropout_prob: float,
    ) -> None: ...
    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

def _set_seed(seed: int) -> None:
    """固定随机种子，尽量保证结果可复现。"""

def _resolve_device(device_sel: str) -> torch.device:
    """解析 deviceSel，GPU 不可用时自动回退。"""

def _validate_inputs(X: np.ndarray, options: Dict) -> None:
    """检查输入与关键参数。"""

def _build_windows(series: np.ndarray, look_back: int) -> Tuple[np.ndarray, np.ndarray]:
    """把一维时间序列转成监督学习窗口。"""

def _split_indices(n: int, r_train: float, validation_ratio: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """按时间顺序切分窗口样本。"""

def _fit_norm(series: np.ndarray, train_end: int, enable: bool) -> Tuple[np.ndarray, _NormInfo]:
    """只使用训练段拟合归一化参数。"""

def _inverse_norm(values: np.ndarray, norm_info: _NormInfo) -> np.ndarray:
    """把归一化结果还原回原始尺度。"""

def _save_loss_figure(train_info: Dict[str, List[float]], file_name: str) -> None:
    """保存收敛曲线。"""

def _save_forecast_figure(
    x_index: np.ndarray,
    y_true: np.ndarray,
    y_pred: np.ndarray,
    ind: np.ndarray,
    title_name: str,
    file_name: str,
) -> None:
    """保存真实值/预测值对比图和相对误差图。"""

def _save_metrics_figure(ind_train: np.ndarray, ind_val: np.ndarray, ind_test: np.ndarray, file_name: str) -> None:
    """保存三段数据的指标对比图。"""

def Moravex(data: Iterable, options: Optional[Dict] = None) -> Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]:
    """CNN-RNN 混合时间序列单步预测函数。"""

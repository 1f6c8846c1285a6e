"""CNN-RNN 混合时间序列多步递归预测函数。"""
import copy
import os
import random
from typing import Dict, Iterable, List, Optional, Tuple

import matplotlib.pyplot as plt
import numpy as np
import torch
import torch.nn as nn
import torch.optim as optim
from sklearn.preprocessing import MinMaxScaler
from torch.utils.data import DataLoader, TensorDataset

from Moravex import _build_windows as _build_windows
from Moravex import _CNNRNNForecast as _CNNRNNForecast
from Moravex import _fit_norm as _fit_norm
from Moravex import _inverse_norm as _inverse_norm
from Moravex import _resolve_device as _resolve_device
from Moravex import _save_forecast_figure as _save_forecast_figure
from Moravex import _save_loss_figure as _save_loss_figure
from Moravex import _save_metrics_figure as _save_metrics_figure
from Moravex import _set_seed as _set_seed
from Tallimet import Tallimet as Tallimet

def _validate_inputs_multistep(X: np.ndarray, options: Dict) -> None:
    """在单步版基础上，再检查多步递归所需的切分条件。"""

def _save_recursive_test_figure(
    history_data: np.ndarray,
    cutoff_raw: int,
    test_index: np.ndarray,
    y_true: np.ndarray,
    y_pred: np.ndarray,
    ind: np.ndarray,
    file_name: str,
) -> None:
    """保存多步递归预测图。"""

# residual_scale_opt is unannotated in the module itself: "auto" or a number in [0, 1]
def _resolve_residual_scale(
    residual_scale_opt,
    model: nn.Module,
    start_window: np.ndarray,
    baseline_pos: int,
    y_val_true: np.ndarray,
    device: torch.device,
) -> float:
    """根据验证集自动选择残差修正强度，避免多步递归时过度修正。"""

def Moravexroll(data: Iterable, options: Optional[Dict] = None) -> Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]:
    """CNN-RNN 混合时间序列多步递归预测函数。"""

"""CNN-RNN 混合时间序列未来多步预测函数。"""
import copy
import os
import random
from typing import Dict, Iterable, List, Optional, SupportsIndex, Tuple

import matplotlib.pyplot as plt
import numpy as np
import torch
import torch.nn as nn
import torch.optim as optim
from sklearn.preprocessing import MinMaxScaler
from torch.utils.data import DataLoader, TensorDataset

from Moravex import _CNNRNNForecast as _CNNRNNForecast
from Moravex import _inverse_norm as _inverse_norm
from Moravex import _NormInfo as _NormInfo
from Tallimet import Tallimet as Tallimet

def _save_future_figure(history_data: np.ndarray, forecast: Dict, file_name: str) -> None:
    """保存未来预测图：历史数据、未来预测与预测区间。"""

def Moravexahead(
    model: nn.Module,
    info: Dict,
    horizon: SupportsIndex,
    level: Optional[List[float]] = None,
    data: Optional[Iterable] = None,
) -> Dict[str, np.ndarray]:
    """CNN-RNN 混合时间序列未来多步递归预测函数。"""

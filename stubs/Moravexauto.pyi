"""CNN-RNN 混合时间序列自动预测函数。"""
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
from Moravexahead import _save_future_figure as _save_future_figure
from Tallimet import Tallimet as Tallimet

def Moravexauto(
    data: Iterable,
    horizon: SupportsIndex,
    level: Optional[List[float]] = None,
    options: Optional[Dict] = None,
) -> Tuple[Dict[str, np.ndarray], Dict]:
    """CNN-RNN 混合时间序列自动预测函数。"""

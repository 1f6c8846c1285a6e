"""时间序列预测效果评估函数。"""
from typing import Iterable, List

import numpy as np

def Tallimet(realData: Iterable, foreData: Iterable, indNamesCell: List[str]) -> np.ndarray:
    """评价时间序列预测效果。"""

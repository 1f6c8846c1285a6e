"""The arguments of forecasts past a series' end (horizon, levels, and the
backtest's other counts), checked in the caller before any work, with
Moravexahead's own messages, and the names of the bounds they give."""
import math
import numbers
import operator
from typing import List, Optional, Sequence, Tuple

import numpy as np


def check_positive_int(value, name: str, none_allowed: bool = False) -> Optional[int]:
    """The value as a plain int: any integer operator.index takes (NumPy's
    too), not a bool, at least 1; the work and the store see the int alone."""
    if none_allowed and value is None:
        return None
    wanted = "正整数或 None" if none_allowed else "正整数"
    try:
        number = None if isinstance(value, (bool, np.bool_)) else operator.index(value)
    except TypeError:
        number = None
    if number is None or number < 1:
        raise ValueError(f"{name} 必须是{wanted}，收到 {value!r}")
    return number


def check_levels(level) -> Optional[List[float]]:
    """The levels as a list of floats, or None; each in (0, 100), none twice."""
    if level is None:
        return None
    if not isinstance(level, (list, tuple)):
        raise TypeError(f"level 必须是数值的 list（例如 [80, 95]）或 None，收到 {type(level).__name__}")
    if len(level) == 0:
        raise ValueError("level 不能为空列表；不需要区间时请传 level=None")
    values: List[float] = []
    for item in level:
        if isinstance(item, bool) or not isinstance(item, numbers.Real):
            raise ValueError(f"level 中的每个值都必须是数值，得到 {item!r}")
        value = float(item)
        if not math.isfinite(value) or not 0.0 < value < 100.0:
            raise ValueError(f"level 中的每个值都必须是 (0, 100) 内的有限数值，得到 {item!r}")
        if value in values:
            raise ValueError(f"level 中的值不能重复：{level_label(value)}")
        values.append(value)
    return values


def level_label(value: float) -> str:
    """As Moravexahead names its keys: an integral level as the integer ("80")."""
    return str(int(value)) if value == math.floor(value) else str(float(value))


def interval_keys(levels: Optional[Sequence[float]]) -> List[str]:
    """lo-80, hi-80, lo-95, ...: Moravexahead's keys of the bounds, in the caller's order of levels."""
    return [f"{side}-{level_label(v)}" for v in levels or () for side in ("lo", "hi")]


def interval_columns(levels: Optional[Sequence[float]]) -> List[str]:
    """yhat-lo-80, yhat-hi-80, yhat-lo-95, ...: the frames' columns of the bounds, as interval_keys."""
    return [f"yhat-{key}" for key in interval_keys(levels)]


def check_future_arguments(horizon, level) -> Tuple[Optional[int], Optional[List[float]]]:
    """Moravexmany's horizon (as a plain int) and levels: both optional, level only with a horizon."""
    horizon = check_positive_int(horizon, "horizon", none_allowed=True)
    levels = check_levels(level)
    if levels is not None and horizon is None:
        raise ValueError("level 须与 horizon 一起使用：区间属于序列末尾之后的预测")
    return horizon, levels

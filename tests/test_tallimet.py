import math

import numpy as np
import pytest

import Tallimet as tallimet_module
from Tallimet import Tallimet

ALL = ["MAE", "MSE", "RMSE", "MAPE", "R2", "R"]
NAN = float("nan")


def numpy_metrics(real, fore):
    """The six metrics written with NumPy, as the reference."""
    a = np.asarray(real, dtype=np.float64).reshape(-1)
    b = np.asarray(fore, dtype=np.float64).reshape(-1)
    err = a - b
    mse = float(np.mean(err**2))
    valid = np.abs(a) > np.finfo(float).eps
    mape = float(np.mean(np.abs(err[valid] / a[valid])) * 100.0) if np.any(valid) else NAN
    denom = float(np.sum((a - np.mean(a)) ** 2))
    r2 = float(1.0 - np.sum(err**2) / denom) if denom > 0 else NAN
    r = float(np.corrcoef(a, b)[0, 1]) if a.size > 1 and np.std(a) > 0 and np.std(b) > 0 else NAN
    return [float(np.mean(np.abs(err))), mse, float(np.sqrt(mse)), mape, r2, r]


def assert_same(got, expected, rtol=1e-12):
    assert got.dtype == np.float64 and got.shape == (len(expected),)
    for g, e in zip(got, expected):
        if math.isnan(e):
            assert math.isnan(g)
        else:
            assert g == pytest.approx(e, rel=rtol, abs=1e-300)


@pytest.mark.parametrize(
    "real, fore, names, expected",
    [
        ([1, 2, 3], [1, 2, 4], ["mae", "R2", "x"], [1 / 3, 0.5, NAN]),
        ([1, 2, 3], [1, 2, 4], ALL, [1 / 3, 1 / 3, math.sqrt(1 / 3), 100 / 9, 0.5, 0.9819805060619657]),
        ([0, 2, 4], [1, 2, 3], ["MAPE", "MAE"], [12.5, 2 / 3]),
        ([0, 0, 0], [1, 2, 3], ALL, [2.0, 14 / 3, math.sqrt(14 / 3), NAN, NAN, NAN]),
        ([5.0], [4.0], ALL, [1.0, 1.0, 1.0, 20.0, NAN, NAN]),
        ([1, 2, 3], [2, 2, 2], ["R", "R2"], [NAN, 0.0]),
        ([1, 2, 3], [3, 3, 3], ["R2"], [-1.5]),
        ([], [], ALL, [NAN] * 6),
        ([1, 2, 3], [1, 2, 4], [], []),
        ([1, 2, 3], [1, 2, 4], ["Rmse", "r", "mape", " MAE", 2], [math.sqrt(1 / 3), 0.9819805060619657, 100 / 9, NAN, NAN]),
        ([1, 2, 3], [1, 2, 4], ["R", "R", "MAE"], [0.9819805060619657, 0.9819805060619657, 1 / 3]),
        ([[1, 2], [3, 4]], [1, 2, 3, 5], ["MAE"], [0.25]),
        ([1, float("nan"), 3], [1, 2, 4], ["MAPE", "R2", "MAE"], [100 / 6, NAN, NAN]),
    ],
)
def test_metric_table(real, fore, names, expected):
    assert_same(Tallimet(real, fore, names), expected)


def assert_numpy_order(got, expected):
    """MAE, MSE, RMSE, MAPE and R2 come from sums in NumPy's own order, so
    they are equal bit for bit; R goes through corrcoef's matrix product."""
    assert_same(got, expected)
    exact = np.array(expected[:5])
    assert np.array_equal(got[:5], exact, equal_nan=True), got[:5] - exact


@pytest.mark.parametrize("n", [1, 7, 8, 129, 1000, 8193, 100_003])
@pytest.mark.parametrize(
    "zeros",
    [None, np.s_[::17], np.s_[::97], np.s_[8180:8200]],
    ids=["no-zeros", "every-17th", "every-97th", "across-a-buffer-edge"],
)
def test_agrees_with_numpy_formulas(n, zeros):
    rng = np.random.default_rng(n)
    a = rng.normal(3, 2, n)
    if zeros is not None:
        a[zeros] = 0.0  # zero real values leave MAPE's sum
    b = a + rng.normal(0, 0.5, n)
    assert_numpy_order(Tallimet(a, b, ALL), numpy_metrics(a, b))
    # strided views and other dtypes go through the same conversion
    assert_numpy_order(Tallimet(a[::2], b[::2].astype(np.float32), ALL),
                       numpy_metrics(a[::2], b[::2].astype(np.float32)))


@pytest.mark.parametrize(
    "make",
    [
        lambda a, b: a.__setitem__(np.s_[::5], np.nan),             # NaN reals leave MAPE, spoil R2
        lambda a, b: b.__setitem__(np.s_[::7], np.nan),             # NaN forecasts spread
        lambda a, b: a.__setitem__(np.s_[::2], 1e-17),              # below the epsilon: left out too
        lambda a, b: a.__setitem__(np.random.default_rng(1).random(a.size) < 0.6, 0.0),
        lambda a, b: (a.__setitem__(np.s_[:], 0.0), a.__setitem__(9000, 2.0)),  # one valid position
    ],
    ids=["nan-real", "nan-forecast", "tiny-real", "mostly-zeros", "one-valid"],
)
def test_invalid_real_values_agree_with_numpy(make):
    rng = np.random.default_rng(7)
    a = rng.normal(3, 2, 20_000)
    b = a + rng.normal(0, 0.5, a.size)
    make(a, b)
    assert_numpy_order(Tallimet(a, b, ALL), numpy_metrics(a, b))


def test_lengths_must_agree():
    # the wording of wrong calls and argument types: test_binding.py
    with pytest.raises(ValueError) as caught:
        Tallimet([1, 2, 3], [1, 2, 3, 4], ALL)
    assert str(caught.value) == "realData 与 foreData 长度不一致"


def test_numpy_conversion_errors_pass_through():
    with pytest.raises(ValueError, match="could not convert string to float"):
        Tallimet(["a", "b"], [1, 2], ["MAE"])
    with pytest.raises(ValueError):
        Tallimet([[1, 2], [3]], [1, 2, 3], ["MAE"])


def test_keywords_and_inputs_untouched():
    real = np.array([1.0, 2.0, 3.0])
    fore = [1.0, 2.0, 4.0]
    out = Tallimet(indNamesCell=["MSE"], foreData=fore, realData=real)
    assert out.tolist() == pytest.approx([1 / 3])
    assert real.tolist() == [1.0, 2.0, 3.0] and fore == [1.0, 2.0, 4.0]


def test_module_namespace():
    # the documentation and signature of the function: test_binding.py
    assert tallimet_module.np is np

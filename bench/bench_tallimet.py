"""Tallimet on 10^6 points against the same six metrics written with NumPy."""
import time

import numpy as np

from Tallimet import Tallimet

NAMES = ["MAE", "MSE", "RMSE", "MAPE", "R2", "R"]


def numpy_metrics(real, fore):
    a = np.asarray(real, dtype=np.float64).reshape(-1)
    b = np.asarray(fore, dtype=np.float64).reshape(-1)
    err = a - b
    mae = float(np.mean(np.abs(err)))
    mse = float(np.mean(err**2))
    rmse = float(np.sqrt(mse))
    valid = np.abs(a) > np.finfo(float).eps
    mape = float(np.mean(np.abs(err[valid] / a[valid])) * 100.0) if np.any(valid) else float("nan")
    denom = float(np.sum((a - np.mean(a)) ** 2))
    r2 = float(1.0 - np.sum(err**2) / denom) if denom > 0 else float("nan")
    ok = a.size > 1 and np.std(a) > 0 and np.std(b) > 0
    r = float(np.corrcoef(a, b)[0, 1]) if ok else float("nan")
    return np.array([mae, mse, rmse, mape, r2, r])


def best_of(fn, repeats=15):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def compare(label, real, fore):
    expected = numpy_metrics(real, fore)
    assert np.array_equal(Tallimet(real, fore, NAMES)[:5], expected[:5], equal_nan=True)  # same summation order
    assert np.allclose(Tallimet(real, fore, NAMES), expected, rtol=1e-12)
    t_ours = best_of(lambda: Tallimet(real, fore, NAMES))
    t_numpy = best_of(lambda: numpy_metrics(real, fore))
    print(f"Tallimet, 10^6 points, {label}: {t_ours * 1e3:.2f} ms; NumPy formulas: {t_numpy * 1e3:.2f} ms; "
          f"speed-up {t_numpy / t_ours:.1f}x (goal >= 5x)")


def main():
    rng = np.random.default_rng(0)
    real = rng.normal(10, 3, 1_000_000)
    fore = real + rng.normal(0, 1, real.size)
    compare("no zero real value", real, fore)
    with_zeros = real.copy()
    with_zeros[::97] = 0  # zeros among the real values, as in sunspot or sales counts
    compare("a[::97] = 0", with_zeros, fore)


if __name__ == "__main__":
    main()

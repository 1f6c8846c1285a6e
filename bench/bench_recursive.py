"""The recursive forecasts of Moravexroll: 1,000 recursive test steps plus
the "auto" search over a 200-point validation part (5 x 200 steps), on the
engine's prepared batch-of-one path (a PreparedForward per attached network) against the same loop through the torch module
call; then a whole default Moravexroll call against the forced torch path."""
import time

import numpy as np
import torch

import Moravex
import Moravexroll
from _measure import run_call


class TorchCall(Moravex._CNNRNNForecast):
    """The same network; another class, so every step calls the module."""


def recursive_work(model, window, y_val, y_test):
    # "auto" runs five recursive simulations over y_val; a second search over
    # y_test[:200] five times gives the 1,000 test steps.
    start = time.perf_counter()
    scale = Moravexroll._resolve_residual_scale("auto", model, window, 0, y_val, torch.device("cpu"))
    Moravexroll._resolve_residual_scale("auto", model, window, 0, y_test, torch.device("cpu"))
    return time.perf_counter() - start, scale


def main():
    torch.manual_seed(0)
    engine_model = Moravex._CNNRNNForecast(16, 3, 2, 32, "LSTM", 0.1).eval()
    torch_model = TorchCall(16, 3, 2, 32, "LSTM", 0.1).eval()
    torch_model.load_state_dict(engine_model.state_dict())
    rng = np.random.default_rng(0)
    window = rng.random(12)
    y_val, y_test = rng.random(200), rng.random(200)
    recursive_work(engine_model, window, y_val, y_test)  # warm-up
    t_engine, s_engine = recursive_work(engine_model, window, y_val, y_test)
    t_torch, s_torch = recursive_work(torch_model, window, y_val, y_test)
    assert s_engine == s_torch
    print(f"recursive steps (2,000 batch-of-one calls): engine {t_engine * 1e3:.1f} ms, "
          f"torch module calls {t_torch * 1e3:.1f} ms, speed-up {t_torch / t_engine:.0f}x (goal >= 150x)")

    print(f"\n{'points':>7} {'engine s':>9} {'torch s':>9} {'ratio':>7} {'engine MB':>10} {'torch MB':>9}")
    for points in (1_000, 10_000):
        engine = run_call("Moravexroll", points, {"figflag": False})
        torch_path = run_call("Moravexroll", points, {"figflag": False, "_torchLoop": True})
        print(f"{points:>7} {engine['seconds']:>9.2f} {torch_path['seconds']:>9.2f} "
              f"{torch_path['seconds'] / engine['seconds']:>6.1f}x {engine['peak_mb']:>10.0f} "
              f"{torch_path['peak_mb']:>9.0f}")


if __name__ == "__main__":
    main()

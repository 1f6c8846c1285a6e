"""The cost of a future with intervals next to the training call it follows:
a default 1,000-point Moravexroll call, then Moravexahead with 24 steps and
two levels, whose calibration forecasts 24 steps from each of the 200 origins
of the held-out part (goal: at most 5 % of the call). The same future through
torch module calls, for comparison."""
import contextlib
import io
import statistics
import time
import warnings

import numpy as np

import Moravex
import Moravexahead
import Moravexroll


class TorchCall(Moravex._CNNRNNForecast):
    """The same network; another class, so every step calls the module."""


def median_seconds(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    n = 1_000
    t = np.arange(n)
    data = 50 + 10 * np.sin(2 * np.pi * t / 24) + 0.01 * t + np.random.default_rng(0).normal(0, 1.5, n)
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        _, _, _, model, info = Moravexroll.Moravexroll(data, {"figflag": False})
        call_seconds = time.perf_counter() - start
    origins = n - info["cutoffRaw"]

    torch_model = TorchCall(16, 3, 2, 32, "LSTM", 0.1)
    torch_model.load_state_dict(model.state_dict())
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # 200 origins back every step at both levels: no borrowed quantile
        future = lambda network: Moravexahead.Moravexahead(network, info, 24, [80, 95])
        future(model)  # warm-up
        engine_seconds = median_seconds(lambda: future(model), 21)
        torch_seconds = median_seconds(lambda: future(torch_model), 5)

    print(f"default Moravexroll call, {n} points ({info['epochsRun']} epochs): {call_seconds:.2f} s")
    print(f"Moravexahead, 24 steps, levels 80 and 95, {origins} calibration origins:")
    print(f"  engine {engine_seconds * 1e3:.1f} ms = {engine_seconds / call_seconds:.2%} of the call (goal <= 5 %)")
    print(f"  torch  {torch_seconds * 1e3:.1f} ms = {torch_seconds / call_seconds:.2%} of the call, "
          f"{torch_seconds / engine_seconds:.1f}x the engine")


if __name__ == "__main__":
    main()

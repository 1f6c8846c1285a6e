"""Property-based fuzzing of the three modules, public and internal functions.

Every call either returns a result of the documented shape (a forecaster's
forecasts finite whenever the series is, in the network's float32) or raises an
ordinary Python exception: no SystemError, no error of the C++ binding layer
("unknown C++ exception", pybind11's "Unable to cast ..." or its internal
error_already_set message), no crash. Calls that drive the fused engine (the
two forecasters, the windowing copy, the recursive residual-scale search) run
in a fresh interpreter, so that a crash fails one test and shows the last
input; the rest runs in-process.

The examples are derandomised, so a run is repeatable. MORAVEX_FUZZ_EXAMPLES
sets the number of examples of a standard property (default 30); the costlier
properties run a fixed share of it. For a long run (module path set as for
the other tests):

    MORAVEX_FUZZ_EXAMPLES=2000 /usr/bin/python3 -m pytest -q test_fuzz.py

The tests at the end pin the edge inputs of the conversions down exactly:
integers past 64 bits, texts that UTF-8 cannot encode (lone surrogates) and
non-numeric 1-D arrays.
"""
import contextlib
import io
import math
import os
import subprocess
import sys
import warnings
from collections import OrderedDict

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402
from hypothesis import HealthCheck, example, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import Moravex  # noqa: E402
import Moravexroll  # noqa: E402
from Tallimet import Tallimet  # noqa: E402
from conftest import DEFAULT_OPTIONS, Constant  # noqa: E402

EXAMPLES = max(1, int(os.environ.get("MORAVEX_FUZZ_EXAMPLES", "30")))
HERE = os.path.dirname(os.path.abspath(__file__))


def fuzz(share=1.0):
    """The settings of one property: share * EXAMPLES derandomised examples."""
    return settings(max_examples=max(1, int(EXAMPLES * share)), deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck), print_blob=False)


# --- what counts as an ordinary failure ------------------------------------

BINDING_LEAKS = (
    "unknown C++ exception",
    "Unable to cast Python instance",  # pybind11's cast_error
    "error_already_set",               # pybind11's internal error
)


def assert_ordinary(error):
    assert isinstance(error, Exception), repr(error)
    assert not isinstance(error, SystemError), repr(error)
    text = str(error)
    leaked = [marker for marker in BINDING_LEAKS if marker in text]
    assert not leaked, f"{type(error).__name__}: {text}"


def attempt(function, *args, **kwargs):
    """(result, None) or (None, error) of one call whose error must be ordinary
    (so not a SystemExit or KeyboardInterrupt either)."""
    try:
        return function(*args, **kwargs), None
    except BaseException as error:  # noqa: BLE001 - every exception is checked
        assert_ordinary(error)
        return None, error


class HostileError(Exception):
    pass


class Hostile:
    """A value whose every conversion raises its own exception."""

    def _fail(self, *args):
        raise HostileError("hostile")

    __int__ = __index__ = __float__ = __bool__ = __str__ = __len__ = __iter__ = _fail
    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = __mod__ = __rmod__ = _fail
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __array__ = _fail
    __hash__ = object.__hash__

    def __repr__(self):
        return "Hostile()"


class ClearsList:
    """A metric name whose str() empties the list it came from."""

    def __init__(self, owner):
        self.owner = owner

    def __str__(self):
        self.owner.clear()
        return "MAE"

    def __repr__(self):
        return "ClearsList()"


# --- series -------------------------------------------------------------

# kinds a forecaster can train on, given enough points, and kinds it must refuse
USABLE_KINDS = ["sine", "huge", "tiny", "huge-both-signs", "constant", "negative", "int-list", "int-array", "float32",
                "nested-list", "2d-array", "column", "strided", "reversed", "bool", "complex", "number-strings"]
BAD_KINDS = ["with-nan", "with-inf", "word-strings", "object-none", "empty", "string", "none", "scalar", "ragged",
             "dict", "hostile"]


def make_series(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind in ("with-nan", "with-inf", "object-none"):
        n = max(n, 1)
    base = 10 + 3 * np.sin(np.arange(n) * 0.4) + rng.normal(0, 0.3, n)
    if kind == "sine":
        return base
    if kind == "huge":
        return base * 1e300
    if kind == "tiny":
        return base * 1e-300
    if kind == "huge-both-signs":
        return np.where(np.arange(n) % 2 == 0, 1.5e308, -1.5e308) * rng.uniform(0.5, 1.0, n)
    if kind == "constant":
        return np.full(n, 7.25)
    if kind == "negative":
        return base - 20
    if kind == "int-list":
        return [int(v) for v in np.round(base)]
    if kind == "int-array":
        return np.round(base).astype(np.int64)
    if kind == "float32":
        return base.astype(np.float32)
    if kind == "nested-list":
        return [list(row) for row in base[: n - n % 5].reshape(-1, 5)]
    if kind == "2d-array":
        return base[: n - n % 3].reshape(-1, 3)
    if kind == "column":
        return base.reshape(-1, 1)
    if kind == "strided":
        return np.repeat(base, 2)[::2]
    if kind == "reversed":
        return base[::-1]
    if kind == "with-nan":
        out = base.copy()
        out[rng.integers(n)] = np.nan
        return out
    if kind == "with-inf":
        out = base.copy()
        out[rng.integers(n)] = -np.inf if seed % 2 else np.inf
        return out
    if kind == "bool":
        return base > 10
    if kind == "complex":
        return base + 1j
    if kind == "number-strings":
        return [str(v) for v in base]
    if kind == "word-strings":
        return ["a"] * n
    if kind == "object-none":
        out = base.astype(object)
        out[rng.integers(n)] = None
        return out
    if kind == "empty":
        return []
    if kind == "string":
        return "1.0 2.0 3.0"
    if kind == "none":
        return None
    if kind == "scalar":
        return 3.5
    if kind == "ragged":
        return [[1.0, 2.0], [3.0]] * (n // 3)
    if kind == "dict":
        return {"a": 1.0}
    return Hostile()


def mostly(usual, unusual, weight=3):
    """usual about weight times as often as unusual."""
    return st.sampled_from([True] * weight + [False]).flatmap(lambda use: usual if use else unusual)


LENGTHS = mostly(st.integers(42, 75), st.one_of(st.integers(38, 41), st.integers(0, 6), st.integers(76, 120)), weight=6)
series = mostly(st.builds(make_series, st.sampled_from(USABLE_KINDS), LENGTHS, st.integers(0, 2**16)),
                st.builds(make_series, st.sampled_from(BAD_KINDS), LENGTHS, st.integers(0, 2**16)), weight=5)
NUMERIC_1D = [np.float64, np.float32, np.int8, np.int64, np.uint16, np.bool_, np.complex128]


@st.composite
def numeric_arrays(draw, max_len=40):
    """1-D arrays of numeric dtypes, views included (contiguous or not)."""
    n = draw(st.integers(0, max_len))
    dtype = draw(st.sampled_from(NUMERIC_1D))
    values = np.arange(n * 2, dtype=np.float64) * draw(st.sampled_from([1.0, -0.5, 1e300, 1e-300]))
    layout = draw(st.sampled_from(["plain", "strided", "reversed", "readonly", "fortran-column"]))
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        array = values[:n].astype(dtype)
        if layout == "strided":
            array = values.astype(dtype)[::2]
        elif layout == "reversed":
            array = array[::-1]
        elif layout == "readonly":
            array.setflags(write=False)
        elif layout == "fortran-column":
            array = np.asfortranarray(values.astype(dtype).reshape(2, n))[0]
    return array


# --- option values ------------------------------------------------------

WRONG = st.sampled_from([None, "", "abc", "3", "0.8", True, False, [], [1, 2], {}, (), b"1", math.nan, math.inf,
                         -math.inf, 1j, np.array([1, 2]), np.array(3), np.int64(3), np.float32(0.5), np.bool_(True),
                         np.float64(math.nan), OrderedDict(), -1, 0])
HOSTILE = st.builds(Hostile)
NUMPY_SCALARS = st.sampled_from([np.int8, np.int64, np.uint32, np.float32, np.float64])


def with_numpy(strategy):
    """The values of strategy, some as NumPy scalars of several types."""
    return st.one_of(strategy, st.tuples(NUMPY_SCALARS, strategy).map(lambda pair: _as_numpy(*pair)))


def _as_numpy(kind, value):
    try:
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return kind(value)
    except (OverflowError, ValueError, TypeError):
        return value


ODD = mostly(WRONG, HOSTILE, weight=2)


HUGE_SIZE = 2**62 + 1  # torch refuses the tensor sizes before allocating; a few thousands would take gigabytes


def sizes(low, high):
    return mostly(with_numpy(st.integers(low, high)), st.one_of(st.sampled_from([HUGE_SIZE, 10**30, -10**30, 2.0, 2.5]), ODD))


def reals(low, high):
    return mostly(with_numpy(st.floats(low, high)), st.one_of(st.sampled_from([low, high, 0, 0.0, -0.0, math.nan, math.inf]), ODD))


def words(*names):
    spelled = st.sampled_from(names).flatmap(lambda name: st.sampled_from([name, name.lower(), name.upper(), name.swapcase()]))
    return mostly(spelled, st.one_of(st.text(max_size=6), st.just("\ud800"), ODD))


COMMON_VALUES = {
    "lookBack": mostly(with_numpy(st.integers(2, 25)), st.one_of(st.integers(-2, 45), st.floats(1.5, 30.0), ODD)),
    "rTrain": reals(0.3, 1.2),
    "validationRatio": reals(-0.1, 0.7),
    "shuffle": mostly(st.booleans(), ODD),
    "seed": mostly(st.integers(0, 2**32 - 1), st.one_of(st.integers(-3, 2**33), st.floats(0, 100), ODD)),
    "networkType": words("RNN", "LSTM", "GRU", "BiLSTM", "BiGRU", "TCN"),
    "convChannels": sizes(-2, 6),
    "kernelSize": st.one_of(sizes(-1, 15), st.sampled_from([1, 3, 5, 51])),
    "poolSize": st.one_of(sizes(-1, 14), st.sampled_from([1, 2, 3]), st.floats(0.5, 14.0)),
    "rnnHidden": sizes(-2, 6),
    "dropoutProb": reals(-0.5, 1.5),
    # kept tiny: training time is the cost of every example
    "epochs": mostly(st.sampled_from([1, 2, 2.0, True, np.int64(1), np.float64(2.0)]),
                     st.sampled_from([0, -1, 1.5, "1", None, False, math.nan, math.inf, Hostile()])),
    "batchSize": st.one_of(sizes(-1, 70), st.just(10**30)),
    "lr": reals(-1.0, 2.0),
    "weightDecay": reals(-1.0, 1.0),
    "gradClip": reals(-1.0, 5.0),
    "patience": st.one_of(sizes(-2, 5), st.just(2**62)),
    "learnRateSchedule": words("piecewise", "none", "None", "step"),
    "learnRateDropPeriod": st.one_of(sizes(-3, 5), st.just(2**62)),
    "learnRateDropFactor": reals(-2.0, 2.0),
    "mapflag": mostly(st.booleans(), ODD),
    # falsy or failing values only: saving figures would take most of the time
    "figflag": mostly(st.sampled_from([False, 0, 0.0, None, "", [], np.bool_(False)]),
                      st.sampled_from([np.array([1, 2]), Hostile()])),
    "deviceSel": words("auto", "cpu", "gpu", "cuda"),
    "_torchLoop": st.booleans(),
}
MULTI_STEP_VALUES = {
    "baselineMode": words("seasonal", "last", "trend"),
    "seasonPeriod": mostly(st.one_of(st.none(), with_numpy(st.integers(1, 12))),
                           st.one_of(st.integers(-2, 30), st.sampled_from([2.5, "3"]), ODD)),
    "residualScale": st.one_of(reals(-0.5, 1.5), words("auto"), st.sampled_from([0, 1, " auto", np.array([0.5])])),
}
EXTRA_KEYS = st.text(min_size=1, max_size=8).filter(lambda key: key not in COMMON_VALUES and key not in MULTI_STEP_VALUES)


@st.composite
def option_dicts(draw, multi_step):
    values = dict(COMMON_VALUES, **MULTI_STEP_VALUES) if multi_step else COMMON_VALUES
    options = {"epochs": 1, "figflag": False}
    for key in draw(st.lists(st.sampled_from(sorted(values)), max_size=4, unique=True)):
        options[key] = draw(values[key])
    for key in draw(st.lists(EXTRA_KEYS, max_size=2)):
        options[key] = draw(ODD)
    return options


# --- subprocess runner ----------------------------------------------------

def run_isolated(tmp_path, *properties):
    """Runs properties of this module in a fresh interpreter; a crash or a
    failed property fails the calling test with the child's output."""
    script = "import sys, test_fuzz\nfor name in sys.argv[1:]:\n    getattr(test_fuzz, name)()\n"
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", script, *properties], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, (
        f"exit code {done.returncode}\n--- stdout (tail)\n{done.stdout[-4000:]}\n--- stderr (tail)\n{done.stderr[-4000:]}"
    )


def note(*values):
    """The input of the next call, on stderr, so a crash shows what caused it."""
    print("CALL", *[repr(v)[:300] for v in values], file=sys.stderr, flush=True)


def quiet(function, *args):
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return attempt(function, *args)


def flat_size(data):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.asarray(data, dtype=np.float64).size
    except Exception:  # noqa: BLE001 - the forecaster must then fail too
        return None


# --- the forecasters (isolated) -------------------------------------------

def check_one_step_result(result, n_points):
    fore, fore_train, fore_val, model, info = result
    look_back = info["lookBack"]
    assert model is info["model"] and isinstance(model, torch.nn.Module) and not model.training
    assert fore is info["foreData"] and fore_train is info["foreDataTrain"] and fore_val is info["foreDataVal"]
    for part, values, key in (("Train", fore_train, "trainIdx"), ("Val", fore_val, "valIdx"), ("Test", fore, "testIdx")):
        assert isinstance(values, np.ndarray) and values.ndim == 1
        assert len(values) == len(info[key]) == len(info["Y" + part]) == len(info["timeIndex" + part])
    assert len(fore_train) >= 5 and len(fore_val) >= 1 and len(fore) >= 5
    assert len(fore_train) + len(fore_val) + len(fore) == n_points - look_back
    assert info["epochsRun"] == len(info["train_losses"]) == len(info["val_losses"]) >= 1
    assert all(np.shape(info[key]) == (6,) for key in ("indTrain", "indVal", "indTest"))


def check_multi_step_result(result, n_points):
    fore, fore_train, fore_val, model, info = result
    look_back, cutoff = info["lookBack"], info["cutoffRaw"]
    assert model is info["model"] and isinstance(model, torch.nn.Module) and not model.training
    assert fore is info["foreData"] and fore_train is info["foreDataTrain"] and fore_val is info["foreDataVal"]
    for values in (fore, fore_train, fore_val):
        assert isinstance(values, np.ndarray) and values.ndim == 1
    assert len(fore) == len(info["YTest"]) == len(info["testTargetIdx"]) == n_points - cutoff
    assert len(fore_train) == len(info["YTrain"]) == len(info["trainTargetIdx"])
    assert len(fore_val) == len(info["YVal"]) == len(info["valTargetIdx"]) >= 1
    assert len(fore_train) + len(fore_val) == cutoff - look_back
    assert type(info["residualScale"]) is float
    assert info["epochsRun"] == len(info["train_losses"]) >= 1


def float32_sized(data):
    """True for a finite series whose values and span float32 holds, as the
    network computes in float32: its forecasts must then be finite too."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        values = np.asarray(data, dtype=np.float64).reshape(-1)
        return bool(np.all(np.abs(values) < 1e30)) and float(np.ptp(values)) < 1e30


# Options whose NaN used to pass the checks and give NaN forecasts without an error.
NAN_OPTIONS = [{"lr": math.nan}, {"weightDecay": np.float32(math.nan)}, {"lr": math.inf}]


def forecaster_property(function, check, multi_step):
    nan_options = NAN_OPTIONS + ([{"residualScale": math.nan}] if multi_step else [])

    @fuzz(share=4.0)
    @given(data=series, options=option_dicts(multi_step))
    def prop(data, options):
        snapshot = list(options.items())
        note(function.__name__, data, options)
        result, error = quiet(function, data, options)
        # the caller's dict is never written
        assert [k for k, _ in snapshot] == list(options) and all(options[k] is v for k, v in snapshot)
        if error is None:
            assert type(result) is tuple and len(result) == 5
            n_points = flat_size(data)
            assert n_points is not None
            check(result, n_points)
            if float32_sized(data):
                assert all(np.all(np.isfinite(part)) for part in result[:3]), "non-finite forecasts"

    for changes in nan_options:
        prop = example(data=make_series("sine", 60, 0), options=dict(changes, epochs=1, figflag=False))(prop)
    return prop


moravex_property = forecaster_property(Moravex.Moravex, check_one_step_result, multi_step=False)
moravexroll_property = forecaster_property(Moravexroll.Moravexroll, check_multi_step_result, multi_step=True)


def test_moravex_any_input(tmp_path):
    run_isolated(tmp_path, "moravex_property")


def test_moravexroll_any_input(tmp_path):
    run_isolated(tmp_path, "moravexroll_property")


# --- windows and the residual-scale search (isolated) ---------------------

WINDOW_SERIES = st.one_of(numeric_arrays(), series)
LOOK_BACKS = mostly(st.integers(0, 20), st.one_of(st.integers(-3, 130), st.sampled_from([2**62, 2**70, 3.0, True, np.int64(3), None, "3"])))


@fuzz(share=2.0)
@given(values=WINDOW_SERIES, look_back=LOOK_BACKS)
def build_windows_property(values, look_back):
    note("_build_windows", values, look_back)
    result, error = quiet(Moravex._build_windows, values, look_back)
    if error is not None:
        return
    rows, targets = result
    m = np.size(values) - look_back
    assert rows.dtype == targets.dtype == np.float64
    assert rows.shape == (m, look_back) and targets.shape == (m,)
    if isinstance(values, np.ndarray) and values.ndim == 1 and values.dtype.kind != "c" and m > 0:
        flat = values.astype(np.float64)
        if look_back > 0:
            np.testing.assert_array_equal(rows, np.lib.stride_tricks.sliding_window_view(flat, look_back)[:m])
        np.testing.assert_array_equal(targets, flat[look_back:])


@st.composite
def models(draw):
    kind = draw(st.sampled_from(["network-eval", "network-eval", "network-train", "constant", "none"]))
    if kind == "constant":
        return Constant(draw(st.sampled_from([0.5, math.nan, math.inf])))
    if kind == "none":
        return None
    torch.manual_seed(0)
    net = Moravex._CNNRNNForecast(draw(st.integers(1, 3)), draw(st.sampled_from([1, 3, 5])), draw(st.integers(1, 4)),
                                  draw(st.integers(1, 3)), draw(st.sampled_from(["RNN", "LSTM", "GRU", "BiGRU", "bilstm"])),
                                  0.0)
    return net.train(kind == "network-train")


SCALE_OPTIONS = st.one_of(reals(-0.5, 1.5), words("auto"), st.sampled_from([" auto", np.array([0.5]), np.array([0.1, 0.2])]))
SCALE_WINDOWS = st.one_of(numeric_arrays(max_len=20), st.builds(lambda n: np.ones((2, n)), st.integers(1, 8)),
                          st.sampled_from([None, "abc", [1.0, 2.0, 3.0], np.array([])]))
TRUTHS = st.one_of(numeric_arrays(max_len=25), st.sampled_from([None, "x", 3.0, [[1.0], [2.0]]]))
DEVICES = st.sampled_from([torch.device("cpu"), torch.device("cpu"), "cpu", None])


@fuzz(share=2.0)
@given(option=SCALE_OPTIONS, model=models(), window=SCALE_WINDOWS, baseline_pos=st.one_of(st.integers(-25, 25), st.just(2**70)), truth=TRUTHS,
       device=DEVICES)
def residual_scale_property(option, model, window, baseline_pos, truth, device):
    note("_resolve_residual_scale", option, model, window, baseline_pos, truth, device)
    result, error = quiet(Moravexroll._resolve_residual_scale, option, model, window, baseline_pos, truth, device)
    if error is not None:
        return
    assert type(result) is float
    if isinstance(option, str):
        assert result in (0.0, 0.25, 0.5, 0.75, 1.0)
    else:
        assert 0.0 <= result <= 1.0


def test_windows_and_residual_scale_any_input(tmp_path):
    run_isolated(tmp_path, "build_windows_property", "residual_scale_property")


# --- Tallimet ---------------------------------------------------------------

METRIC_NAMES = ["MAE", "MSE", "RMSE", "MAPE", "R2", "R"]
NAME_ITEMS = mostly(st.sampled_from(METRIC_NAMES).flatmap(lambda n: st.sampled_from([n, n.lower(), n.capitalize()])),
                    st.one_of(st.text(max_size=5), st.sampled_from([None, 2, 2.5, b"MAE", " MAE", "mae ", "\ud800",
                                                                    np.str_("RMSE"), ["MAE"], Hostile()])))


@st.composite
def name_lists(draw):
    names = draw(st.lists(NAME_ITEMS, max_size=8))
    if names and draw(st.sampled_from([False] * 4 + [True])):
        names.insert(draw(st.integers(0, len(names))), ClearsList(names))
    return names


@st.composite
def metric_pairs(draw):
    """Real and forecast values, mostly of one length and one layout."""
    real = draw(st.one_of(series, numeric_arrays()))
    if draw(st.sampled_from([False] * 3 + [True])):
        return real, draw(st.one_of(series, numeric_arrays()))
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            values = np.asarray(real, dtype=np.float64)
        except Exception:  # noqa: BLE001 - an unconvertible real part, kept as it is
            return real, real
    return real, values + draw(st.sampled_from([0.0, 0.5, -1e300, math.nan]))


@fuzz()
@given(pair=metric_pairs(),
       names=mostly(name_lists(), st.sampled_from([("MAE",), None, "MAE", {"MAE": 1}]), weight=6))
def test_tallimet_any_input(pair, names):
    real, fore = pair
    given_names = list(names) if type(names) is list else None
    result, error = quiet(Tallimet, real, fore, names)
    if error is not None:
        if type(names) is not list:
            assert isinstance(error, TypeError)
        a, b = flat_size(real), flat_size(fore)
        if a is not None and b is not None and a != b and type(names) is list:
            assert isinstance(error, ValueError) and str(error) == "realData 与 foreData 长度不一致"
        return
    assert isinstance(result, np.ndarray) and result.dtype == np.float64 and result.shape == (len(given_names),)
    every, error = quiet(Tallimet, real, fore, list(METRIC_NAMES))
    assert error is None
    for name, value in zip(names, result):  # what is left of the list after its str() calls
        if type(name) is str:
            index = METRIC_NAMES.index(name.upper()) if name.upper() in METRIC_NAMES else None
            assert math.isnan(value) if index is None else value == every[index] or math.isnan(every[index])
    mae, mse, rmse, _, r2, r = every
    if np.all(np.isfinite(every[:3])) and mse > 1e-250:  # squares of tiny errors underflow
        assert 0 <= mae <= rmse * (1 + 1e-9) and rmse == pytest.approx(math.sqrt(mse), rel=1e-12)
    assert not r2 > 1 and (math.isnan(r) or -1 <= r <= 1)


# --- the internal building blocks, in-process -------------------------------

def ratios(low, high):
    return mostly(st.floats(low, high), st.one_of(st.floats(-2.0, 2.0), st.sampled_from(
        [math.nan, math.inf, -math.inf, True, np.float32(0.8), "0.8", None, Hostile()])))


COUNTS = mostly(st.integers(10, 3000), st.one_of(st.integers(-10, 10), st.sampled_from(
    [2**61, -(2**61), 5.0, True, np.int64(88), None])))  # n * r_train stays inside 64 bits


@fuzz()
@given(n=COUNTS, r_train=ratios(0.5, 1.0), validation_ratio=ratios(0.0, 0.5))
def test_split_indices_any_input(n, r_train, validation_ratio):
    result, error = attempt(Moravex._split_indices, n, r_train, validation_ratio)
    if error is not None:
        return
    train, val, test = result
    assert len(train) >= 5 and len(val) >= 1 and len(test) >= 5
    assert np.array_equal(np.concatenate([train, val, test]), np.arange(n))


FITTED = object()  # stands for the _NormInfo the same example's _fit_norm returned
NORM_INFOS = mostly(st.just(FITTED), st.sampled_from([None, "x", Moravex._NormInfo(False, None), Moravex._NormInfo(True, None),
                                                      Moravex._NormInfo(True, "scaler"), Moravex._NormInfo(Hostile(), None)]))


@fuzz()
@given(values=st.one_of(series, numeric_arrays()),
       train_end=mostly(st.integers(-5, 80), st.sampled_from([2**62, 3.0, None])),
       enable=mostly(st.booleans(), ODD), back=st.one_of(series, numeric_arrays()), info=NORM_INFOS)
def test_normalisation_any_input(values, train_end, enable, back, info):
    result, error = quiet(Moravex._fit_norm, values, train_end, enable)
    fitted = Moravex._NormInfo(False, None)
    if error is None:
        normalised, fitted = result
        assert isinstance(fitted, Moravex._NormInfo)
        if isinstance(values, np.ndarray):
            assert normalised.size == values.size
            assert fitted.enabled or normalised.shape == values.shape
    result, error = quiet(Moravex._inverse_norm, back, fitted if info is FITTED else info)
    if error is None:
        assert isinstance(result, np.ndarray) and result.ndim == 1 and result.size == np.size(back)


@st.composite
def full_options(draw):
    """The default options with a few values changed, or some keys missing."""
    options = dict(DEFAULT_OPTIONS)
    for key in draw(st.lists(st.sampled_from(sorted(COMMON_VALUES)), max_size=4, unique=True)):
        options[key] = draw(COMMON_VALUES[key])
    for key in draw(st.lists(st.sampled_from(sorted(DEFAULT_OPTIONS)), max_size=1)):
        options.pop(key, None)
    return options


VALIDATION_INPUTS = st.one_of(series.map(lambda s: np.asarray(s) if isinstance(s, (list, np.ndarray)) and
                                         flat_size(s) is not None else s), numeric_arrays(max_len=80))


@fuzz()
@given(X=VALIDATION_INPUTS, options=mostly(full_options(), st.sampled_from([None, {}, [], OrderedDict()]), weight=6))
def test_validation_any_input(X, options):
    snapshot = list(options.items()) if isinstance(options, dict) else None
    for validate in (Moravex._validate_inputs, Moravexroll._validate_inputs_multistep):
        result, error = quiet(validate, X, options)
        assert error is not None or result is None
    if snapshot is not None:
        assert [k for k, _ in snapshot] == list(options) and all(options[k] is v for k, v in snapshot)


def network_sizes(low, high):
    return mostly(st.integers(low, high), st.one_of(st.integers(-1, 0), st.sampled_from([HUGE_SIZE, 2.0, True, np.int64(2), None])),
                  weight=6)


@fuzz()
@given(conv=network_sizes(1, 4), kernel=network_sizes(1, 7), pool=network_sizes(1, 5), hidden=network_sizes(1, 4),
       network=words("RNN", "LSTM", "GRU", "BiLSTM", "BiGRU"), dropout=reals(-0.5, 1.5),
       batch=st.integers(1, 3), length=st.integers(0, 12), train=st.booleans())
def test_network_any_arguments(conv, kernel, pool, hidden, network, dropout, batch, length, train):
    net, error = quiet(Moravex._CNNRNNForecast, conv, kernel, pool, hidden, network, dropout)
    if error is not None:
        return
    assert isinstance(net, torch.nn.Module)
    net.train(train)
    out, error = quiet(net, torch.randn(batch, length))
    if error is None:
        assert tuple(out.shape) == (batch, 1)


@fuzz()
@given(seed=st.one_of(st.integers(-5, 2**40), st.sampled_from([0, 2**32 - 1, 2**32, 2**63 - 1, True, 1.0, None])),
       device=st.one_of(st.text(max_size=8), words("cpu", "gpu", "auto"), WRONG))
def test_seed_and_device_any_input(seed, device):
    before = torch.get_rng_state()
    result, error = attempt(Moravex._set_seed, seed)
    if type(seed) is not int:
        assert isinstance(error, TypeError)
    elif error is None:
        assert result is None
        if seed == 0:
            assert torch.equal(before, torch.get_rng_state())
    result, error = attempt(Moravex._resolve_device, device)
    if type(device) is not str:
        assert isinstance(error, TypeError)
    else:
        cuda = device.lower() != "cpu" and torch.cuda.is_available()
        assert error is None and result == torch.device("cuda" if cuda else "cpu")


FIGURE_ODD = st.one_of(numeric_arrays(max_len=30), series, st.sampled_from([[1.0, 2.0], np.ones((3, 2)), np.array([])]))


@st.composite
def figure_arguments(draw):
    """Consistent arguments of the recursive test figure with one or two of
    them replaced by bogus values."""
    n = draw(st.integers(2, 40))
    cutoff = draw(st.integers(1, n - 1))
    history = np.cumsum(np.ones(n)) * draw(st.sampled_from([1.0, -1.0, 1e300, 1e-300]))
    args = [history, cutoff, np.arange(cutoff + 1, n + 1), history[cutoff:], history[cutoff:] + 0.5,
            np.array([1.0, 2.0, 3.0, 4.0, 0.5, 0.9])]
    for position in draw(st.lists(st.sampled_from([0, 1, 2, 3, 4, 5]), max_size=2, unique=True)):
        args[position] = draw(st.integers(-5, 60)) if position == 1 else draw(FIGURE_ODD)
    y_true = args[3]
    if isinstance(y_true, np.ndarray) and y_true.ndim == 1 and draw(st.booleans()):
        args[3] = np.where(np.arange(y_true.size) % 2 == 0, 0.0, y_true)  # zero real values
    return args


@fuzz(share=0.5)
@given(args=figure_arguments(), suffix=st.sampled_from([".xyz", ".xyz", ".png"]))
def test_recursive_figure_any_arrays(tmp_path_factory, args, suffix):
    file_name = str(tmp_path_factory.mktemp("figure") / ("r" + suffix))
    plt.close("all")
    try:
        result, error = quiet(Moravexroll._save_recursive_test_figure, *args, file_name)
        assert len(plt.get_fignums()) <= 1
        if error is None:
            assert result is None and os.path.getsize(file_name) > 0
    finally:
        plt.close("all")


# --- edge inputs of the conversions ---------------------------------------------

SERIES_60 = 10 + 3 * np.sin(np.arange(60) * 0.4)
QUICK = {"epochs": 1, "figflag": False}


def run_quietly(function, *args):
    with contextlib.redirect_stdout(io.StringIO()):
        return function(*args)


BIG = 10**30  # an int() of an option value past 64 bits


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: run_quietly(Moravex.Moravex, SERIES_60, dict(QUICK, patience=BIG))[4]["epochsRun"], 1),
        (lambda: run_quietly(Moravexroll.Moravexroll, SERIES_60, dict(QUICK, patience=BIG))[4]["epochsRun"], 1),
        (lambda: Moravexroll.Moravexroll(SERIES_60, dict(QUICK, seasonPeriod=BIG)),
         ValueError("seasonPeriod 必须位于 [1, lookBack] 内")),
        (lambda: Moravex._split_indices(88, 1e300, 0.15), ValueError("当前参数切分后，训练集或测试集样本过少")),
        (lambda: Moravex._split_indices(2**70, 0.8, 0.15), (MemoryError, ValueError)),
        (lambda: Moravex._split_indices(2**63 - 1, 1.0, 0.15), ValueError("当前参数切分后，训练集或测试集样本过少")),
        (lambda: Moravexroll._resolve_residual_scale("auto", Constant(0.0), np.zeros(4), 2**70, np.zeros(3),
                                                     torch.device("cpu")), IndexError),
    ],
    ids=["Moravex-patience", "Moravexroll-patience", "seasonPeriod", "split-ratio", "split-count",
         "split-count-at-int64-limit", "baseline-pos"],
)
def test_integers_past_64_bits(call, expected):
    check_outcome(call, expected)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: Tallimet([1.0, 2.0], [1.0, 3.0], ["\ud800", "MAE"]).tolist()[1], 0.5),
        (lambda: Moravex._resolve_device("\ud800"), torch.device("cpu")),
        (lambda: Moravex.Moravex(SERIES_60, dict(QUICK, networkType="\ud800")),
         ValueError("networkType 仅支持 ['BiGRU', 'BiLSTM', 'GRU', 'LSTM', 'RNN']")),
        (lambda: Moravex.Moravex(SERIES_60, dict(QUICK, learnRateSchedule="\ud800")),
         ValueError("learnRateSchedule 仅支持 'piecewise' 或 'none'")),
        (lambda: Moravexroll.Moravexroll(SERIES_60, dict(QUICK, baselineMode="\ud800")),
         ValueError("baselineMode 仅支持 'last' 或 'seasonal'")),
        (lambda: run_quietly(Moravexroll.Moravexroll, SERIES_60, dict(QUICK, residualScale="\ud800")),
         ValueError("residualScale 仅支持 [0,1] 数值或 'auto'")),
    ],
    ids=["Tallimet-name", "device", "networkType", "learnRateSchedule", "baselineMode", "residualScale"],
)
def test_texts_utf8_cannot_encode(call, expected):
    check_outcome(call, expected)


@pytest.mark.parametrize("values", [np.array(["a", "b", "c"]), np.array([object(), 1.0, 2.0], dtype=object)],
                         ids=["str", "object"])
def test_windows_of_non_numeric_arrays(values):
    check_outcome(lambda: Moravex._build_windows(values, 1), (ValueError, TypeError))


def check_outcome(call, expected):
    """expected: a value, an exception instance (type and message) or exception types."""
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as caught:
            run_quietly(call)
        assert str(caught.value) == str(expected)
    elif isinstance(expected, tuple) or isinstance(expected, type):
        with pytest.raises(expected):
            run_quietly(call)
    else:
        assert run_quietly(call) == expected

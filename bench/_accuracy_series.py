"""The cases of the accuracy harness: each series with its season, its
horizon (as its frequency suggests: yearly 6, quarterly 8, monthly 18,
daily 14, the minute-by-minute and 10-minute ones 10; or the long ones,
20, 24, 48, 48 and 30), whether it has a
clear trend (set by eye for the real ones), and its rolling origins, the
last one a horizon before the end. Real series from statsmodels and from
R's datasets package; the synthetic families of _series, fixed seeds."""
import dataclasses
from typing import List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from _r_datasets import r_series
from _series import ALL_FAMILIES, PERIOD, _load, synthetic

SYNTHETIC_HORIZON = 18  # monthly

# uid: (period, horizon, trending)
_STATSMODELS = {
    "sunspots": (11, 6, False), "nile": (1, 6, False), "co2": (12, 18, True), "elnino": (12, 18, False),
    "macro-realgdp": (4, 8, True), "macro-realcons": (4, 8, True), "macro-realinv": (4, 8, True),
    "macro-cpi": (4, 8, True), "macro-m1": (4, 8, True), "macro-unemp": (4, 8, False),
    "macro-tbilrate": (4, 8, False), "macro-infl": (4, 8, False), "macro-realint": (4, 8, False),
    "interest-Dp": (4, 8, False), "interest-R": (4, 8, False),
}
_R = {
    "AirPassengers": (12, 18, True), "nottem": (12, 18, False), "UKgas": (4, 8, True),
    "USAccDeaths": (12, 18, False), "ldeaths": (12, 18, False), "lynx": (1, 6, False), "LakeHuron": (1, 6, False),
    "JohnsonJohnson": (4, 8, True), "austres": (4, 8, True), "UKDriverDeaths": (12, 18, False),
    "WWWusage": (1, 10, False), "BJsales": (1, 10, True), "nhtemp": (1, 6, False), "discoveries": (1, 6, False),
    "lh": (1, 10, False), "DAX": (1, 14, True),
}
# Held out: real series added after the method's settings were chosen, none
# of which a setting was chosen on; scored apart from "real", so that the
# tuned and the unseen figures can be told apart.
_HELD_OUT_STATSMODELS = {
    "elec_equip": (12, 18, False), "danish-lrm": (4, 8, False), "danish-lry": (4, 8, True),
    "danish-lpy": (4, 8, True), "danish-ibo": (4, 8, False), "danish-ide": (4, 8, False),
    "macro-realgovt": (4, 8, True), "macro-realdpi": (4, 8, True), "macro-pop": (4, 8, True),
}
_HELD_OUT_R = {
    "Seatbelts-front": (12, 18, False), "Seatbelts-rear": (12, 18, False), "Seatbelts-kms": (12, 18, True),
    "Seatbelts-PetrolPrice": (12, 18, False), "SMI": (1, 14, True), "CAC": (1, 14, True), "FTSE": (1, 14, True),
    "BJsales.lead": (1, 10, True), "fdeaths": (12, 18, False), "mdeaths": (12, 18, False),
    "beaver1": (1, 10, False), "freeny.y": (4, 8, True),
    # a third batch, added after the season's second test and the bands'
    # count of origins were settled, and forecast once
    "Seatbelts-VanKilled": (12, 18, True), "beaver2": (1, 10, False), "sunspot.month": (1, 18, False),
    "freeny-price": (4, 8, True), "freeny-income": (4, 8, True),
    # a fourth, added after the second differences' autoregression joined
    # the candidates, and forecast once
    "Seatbelts-DriversKilled": (12, 18, False), "freeny-potential": (4, 8, True),
    # a fifth, added after the autoregressions' order search took in order 0,
    # and forecast once
    "treering": (1, 6, False),
    # a sixth, added after the orders by AICc, and forecast once
    "airquality-Temp": (1, 14, False), "airquality-Wind": (1, 14, False),
}
# and the yearly fertility rates 1960-2011 of every 20th country (by code)
# with all of them, and of every 40th from the 11th on (the third batch),
# from the 31st on (the fourth), from the 6th and the 26th on (the fifth),
# from the 16th and the 36th on (the sixth), from the 2nd and the 22nd on
# (the seventh, added after the in-sample choice of short series, and
# forecast once), from the 4th and the 24th on (the eighth, added after
# the stable fits of the second differences, and forecast once) and from
# the 8th and the 28th on (the ninth, added after the in-sample choice for
# refits shorter than the horizon, and forecast once) and from the 13th and
# the 33rd on (the tenth, added after the changes' drift chosen by AICc, and
# forecast once)
FERTILITY_EVERY = 20
FERTILITY_LATER_BATCHES = ((10, 40), (30, 40), (5, 40), (25, 40), (15, 40), (35, 40), (1, 40), (21, 40),
                           (3, 40), (23, 40), (7, 40), (27, 40), (12, 40), (32, 40))
FERTILITY_YEARS = [str(year) for year in range(1960, 2012)]
HELD_OUT = "held-out"
ORIGINS = {"quick": 3, "full": 5}
# the long horizons of each usual one (yearly, quarterly, minute-by-minute,
# daily, monthly): a forecaster that drifts shows it there; a series too
# short for its long horizon is left out of them
LONG_HORIZONS = {6: 20, 8: 24, 10: 30, 14: 48, 18: 48}
HORIZONS = ("usual", "long")
PER_FAMILY = {"quick": 3, "full": 20}


@dataclasses.dataclass(frozen=True)
class Case:
    uid: str
    group: str  # "real" or the synthetic family
    trending: bool
    period: int  # season of the seasonal naive, of the MASE scale and of the classical methods
    horizon: int
    values: np.ndarray = dataclasses.field(repr=False, compare=False)
    origins: Tuple[int, ...] = ()  # number of points before each forecast's first step


def rolling_origins(size: int, horizon: int, period: int, count: int) -> Tuple[int, ...]:
    """`count` origins spaced a horizon apart back from size - horizon, packed
    closer where the series is short, so that the first still has two
    seasons plus a horizon (and 20 points) of history."""
    last = size - horizon
    first_allowed = max(2 * period + horizon, 20)
    if last < first_allowed:
        raise ValueError(f"series of {size} points too short for horizon {horizon}")
    step = max(1, min(horizon, (last - first_allowed) // max(1, count - 1)))
    return tuple(sorted({max(first_allowed, last - k * step) for k in range(count)}))


def _statsmodels_values():
    from statsmodels.datasets import co2, elnino, interest_inflation, macrodata, nile, sunspots

    values = {"sunspots": _load(sunspots)["SUNACTIVITY"], "nile": _load(nile)["volume"],
              "co2": _load(co2)["co2"].resample("MS").mean().interpolate(),
              "elnino": _load(elnino).drop(columns="YEAR").to_numpy(float).reshape(-1)}
    macro = _load(macrodata)
    values.update({f"macro-{c}": macro[c] for c in ("realgdp", "realcons", "realinv", "cpi", "m1", "unemp",
                                                     "tbilrate", "infl", "realint")})
    interest = _load(interest_inflation)
    values.update({"interest-Dp": interest["Dp"], "interest-R": interest["R"]})
    return {uid: np.asarray(v, dtype=float) for uid, v in values.items()}


def _held_out_statsmodels_values():
    from statsmodels.datasets import danish_data, elec_equip, macrodata

    values = {"elec_equip": _load(elec_equip).iloc[:, 0]}
    danish = _load(danish_data)
    values.update({f"danish-{c}": danish[c] for c in ("lrm", "lry", "lpy", "ibo", "ide")})
    macro = _load(macrodata)
    values.update({f"macro-{c}": macro[c] for c in ("realgovt", "realdpi", "pop")})
    return {uid: np.asarray(v, dtype=float) for uid, v in values.items()}


def _fertility_values():
    from statsmodels.datasets import fertility

    rates = _load(fertility).sort_values("Country Code")
    complete = rates[rates[FERTILITY_YEARS].notna().all(axis=1)]
    chosen = pd.concat([complete.iloc[::FERTILITY_EVERY]] +
                       [complete.iloc[first::every] for first, every in FERTILITY_LATER_BATCHES])
    return {f"fertility-{row['Country Code']}": row[FERTILITY_YEARS].to_numpy(float) for _, row in chosen.iterrows()}


def _case(uid, group, trending, period, horizon, x, subset, horizons) -> Optional[Case]:
    if horizons == "long":
        horizon = LONG_HORIZONS[horizon]
        if x.size - horizon < max(2 * period + horizon, 20):
            return None
    return Case(uid, group, trending, period, horizon, x, rolling_origins(x.size, horizon, period, ORIGINS[subset]))


def real_cases(subset: str, horizons: str = "usual") -> List[Case]:
    values = _statsmodels_values()
    values.update(r_series(list(_R)))
    cases = [_case(uid, "real", trending, period, horizon, values[uid], subset, horizons)
             for uid, (period, horizon, trending) in {**_STATSMODELS, **_R}.items()]
    return [c for c in cases if c is not None]


def held_out_cases(subset: str, horizons: str = "usual") -> List[Case]:
    values = _held_out_statsmodels_values()
    values.update(r_series(list(_HELD_OUT_R)))
    fertility = _fertility_values()
    values.update(fertility)
    shapes = {**_HELD_OUT_STATSMODELS, **_HELD_OUT_R, **{uid: (1, 6, True) for uid in fertility}}
    cases = [_case(uid, HELD_OUT, trending, period, horizon, values[uid], subset, horizons)
             for uid, (period, horizon, trending) in shapes.items()]
    return [c for c in cases if c is not None]


def synthetic_cases(subset: str, horizons: str = "usual") -> List[Case]:
    group = synthetic(PER_FAMILY[subset], ALL_FAMILIES, SYNTHETIC_HORIZON)
    cases = [_case(s.uid, s.family, s.family in ("trending", "multiplicative"), PERIOD, SYNTHETIC_HORIZON, s.values,
                   subset, horizons) for s in group.series]
    return [c for c in cases if c is not None]


def cases(subset: str, groups: Optional[Sequence[str]] = None, horizons: str = "usual") -> List[Case]:
    """The cases of the subset, of the given groups only ("real", "held-out"
    or family names; None: all), at their usual or long horizons. R is
    asked only when real series are."""
    if subset not in ORIGINS:
        raise ValueError(f"subset must be one of {sorted(ORIGINS)}, got {subset!r}")
    if horizons not in HORIZONS:
        raise ValueError(f"horizons must be one of {list(HORIZONS)}, got {horizons!r}")
    unknown = set(groups or ()) - {"real", HELD_OUT, *ALL_FAMILIES}
    if unknown:
        raise ValueError(f"unknown groups {sorted(unknown)}: real, {HELD_OUT} or one of {list(ALL_FAMILIES)}")
    chosen = real_cases(subset, horizons) if groups is None or "real" in groups else []
    chosen += held_out_cases(subset, horizons) if groups is None or HELD_OUT in groups else []
    return chosen + [c for c in synthetic_cases(subset, horizons) if groups is None or c.group in groups]

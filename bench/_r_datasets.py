"""Series of R's own `datasets` package (Debian's r-base-core), read at bench
time through Rscript into a temporary folder and loaded from there: the data
stay R's, nothing of them is kept. `make bench-packages` installs R."""
import functools
import os
import shutil
import subprocess
import tempfile
from typing import Dict, Sequence

import numpy as np

# name in this bench -> R expression of a univariate series
EXPRESSIONS = {
    "AirPassengers": "AirPassengers", "nottem": "nottem", "UKgas": "UKgas", "USAccDeaths": "USAccDeaths",
    "ldeaths": "ldeaths", "lynx": "lynx", "LakeHuron": "LakeHuron", "JohnsonJohnson": "JohnsonJohnson",
    "austres": "austres", "UKDriverDeaths": "UKDriverDeaths", "WWWusage": "WWWusage", "BJsales": "BJsales",
    "nhtemp": "nhtemp", "discoveries": "discoveries", "lh": "lh", "DAX": "EuStockMarkets[, 'DAX']",
    # the held-out ones
    "Seatbelts-front": "Seatbelts[, 'front']", "Seatbelts-rear": "Seatbelts[, 'rear']",
    "Seatbelts-kms": "Seatbelts[, 'kms']", "Seatbelts-PetrolPrice": "Seatbelts[, 'PetrolPrice']",
    "SMI": "EuStockMarkets[, 'SMI']", "CAC": "EuStockMarkets[, 'CAC']", "FTSE": "EuStockMarkets[, 'FTSE']",
    "BJsales.lead": "BJsales.lead", "fdeaths": "fdeaths", "mdeaths": "mdeaths", "beaver1": "beaver1$temp",
    "freeny.y": "freeny.y",
    # the third batch of held-out ones
    "Seatbelts-VanKilled": "Seatbelts[, 'VanKilled']", "beaver2": "beaver2$temp", "sunspot.month": "sunspot.month",
    "freeny-price": "freeny.x[, 'price index']", "freeny-income": "freeny.x[, 'income level']",
    # and of the fourth
    "Seatbelts-DriversKilled": "Seatbelts[, 'DriversKilled']", "freeny-potential": "freeny.x[, 'market potential']",
    # and of the fifth
    "treering": "treering",
    # and of the sixth
    "airquality-Temp": "airquality$Temp", "airquality-Wind": "airquality$Wind",
}

_SCRIPT = """
args <- commandArgs(trailingOnly = TRUE)
folder <- args[1]
for (pair in args[-1]) {
  parts <- strsplit(pair, "=", fixed = TRUE)[[1]]
  x <- eval(parse(text = parts[2]))
  write.csv(data.frame(y = as.numeric(x)), file.path(folder, paste0(parts[1], ".csv")), row.names = FALSE)
}
"""


@functools.lru_cache(maxsize=None)
def _read(names: tuple) -> Dict[str, np.ndarray]:
    rscript = shutil.which("Rscript")
    if rscript is None:
        raise RuntimeError("Rscript not found: R's datasets need Debian's r-base-core (make bench-packages)")
    with tempfile.TemporaryDirectory(prefix="r-datasets-") as folder:
        script = os.path.join(folder, "write.R")
        with open(script, "w") as file:
            file.write(_SCRIPT)
        done = subprocess.run([rscript, "--vanilla", script, folder]
                              + [f"{name}={EXPRESSIONS[name]}" for name in names], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"Rscript failed ({done.returncode}): {done.stderr.strip()}")
        series = {}
        for name in names:
            table = np.genfromtxt(os.path.join(folder, f"{name}.csv"), delimiter=",", names=True)
            series[name] = np.asarray(table["y"], dtype=float)
    return series


def r_series(names: Sequence[str]) -> Dict[str, np.ndarray]:
    """The named series (keys of EXPRESSIONS) as float arrays, in R's order."""
    values = _read(tuple(names))
    for name, x in values.items():
        if not np.all(np.isfinite(x)):
            raise ValueError(f"R's {name} has missing values")
    return dict(values)

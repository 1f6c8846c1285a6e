"""Short demonstration: forecast metrics of a toy forecast."""
import numpy as np

from Tallimet import Tallimet

real = np.sin(np.linspace(0, 6, 50)) + 2
forecast = real + 0.05 * np.cos(np.arange(50))
names = ["MAE", "MSE", "RMSE", "MAPE", "R2", "R"]
for name, value in zip(names, Tallimet(real, forecast, names)):
    print(f"{name:>5}: {value:.6f}")

"""The work itself, the same wherever it runs: a chunk of series in, plain
records out (chunks), a backtest unit (backtest_unit), a series' future
(future), one call's console and failure (console), the figures' folders
(figure_folders)."""

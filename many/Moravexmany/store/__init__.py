"""The SQLite store: the series' records (series_store) and a backtest's
units (backtest_store) in one file, their one record decoder
(stored_record), the trained networks as plain data (networks), and
read_store."""

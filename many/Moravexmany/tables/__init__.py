"""The returned DataFrames: the forecasts and summary of Moravexmany
(series_tables, with the future rows of future_rows), a backtest's
(backtest_tables), and the summary's column of console texts (text_column)."""
